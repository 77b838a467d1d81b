#include "server/errors.hpp"

#include <cctype>
#include <cstring>

namespace server {

std::string errno_text(int err) {
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

static std::string op_text(const std::string& op, const std::string& net, const std::string& addr,
                           const std::exception_ptr& cause) {
  std::string t = op + " " + net;
  if (!addr.empty()) t += " " + addr;
  return t + ": " + error_text(cause);
}

net_op_error::net_op_error(std::string op, std::string net, std::string addr, std::exception_ptr cause)
    : wrapping_error(op_text(op, net, addr, cause), cause), op_(std::move(op)) {}

std::string error_text(const std::exception_ptr& e) {
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const char* s) {
    return s;
  } catch (const std::string& s) {
    return s;
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace server
