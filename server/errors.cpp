#include "server/errors.hpp"

#include <cxxabi.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "text/demangle.hpp"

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

namespace {

std::string_view text_or_null(const char* s) noexcept { return s ? std::string_view(s) : std::string_view("(null)"); }

std::string type_name(const std::type_info* type) { return text::demangled(type->name()); }

}  // namespace

std::string_view failure_text(const std::exception_ptr& e, std::string& room) noexcept {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return text_or_null(ex.what());
  } catch (const char* s) {
    return text_or_null(s);
  } catch (const std::string& s) {
    return s;
  } catch (...) {
    try {
      room = "unknown failure of type " + type_name(abi::__cxa_current_exception_type());
      return room;
    } catch (...) {
      return "unknown failure";
    }
  }
}

std::string error_text(const std::exception_ptr& e) {
  std::string room;
  return std::string(failure_text(e, room));
}

}  // namespace server
