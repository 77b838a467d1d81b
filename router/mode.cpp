#include "router/mode.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "router/output.hpp"
#include "server/notice.hpp"

namespace router {

namespace {

// Binds the writers: standard input, output and error are open before anything else is. A
// stream the process was started without is opened on /dev/null, so that no socket made later
// takes its descriptor and no log line or notice can ever go into a connection.
bool open_standard_streams() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0) std::_Exit(2);  // nothing would keep a socket from the descriptor
    if (null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
  return true;
}

mode read_mode() {
  const char* v = std::getenv(mode_env);
  if (v == nullptr || *v == '\0') return mode::debug;
  std::string_view s(v);
  if (s == "debug") return mode::debug;
  if (s == "release") return mode::release;
  if (s == "test") return mode::test;
  std::string msg = "pong mode unknown: ";
  msg += s;
  msg += " (available mode: debug release test)\n";
  server::write_all(2, msg);
  std::_Exit(2);
}

// Settled before main runs, in this order.
[[maybe_unused]] const bool g_streams_open = open_standard_streams();
mode g_mode = read_mode();

}  // namespace

mode current_mode() noexcept { return g_mode; }
bool is_debug() noexcept { return g_mode == mode::debug; }
void set_mode(mode m) noexcept { g_mode = m; }

void debug_print(std::string_view format, std::initializer_list<fmt_arg> args) {
  if (!is_debug()) return;
  std::string line(debug_tag);
  format_to(line, format, args);
  if (format.empty() || format.back() != '\n') line += '\n';
  write_stdout(line);
}

}  // namespace router
