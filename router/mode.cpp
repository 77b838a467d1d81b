#include "router/mode.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
#include <string>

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

namespace {

// The standard-output lock. A waiter sleeps in the kernel: when standard output blocks (a pipe
// that is not read), the workers waiting for it spend no processor time.
std::mutex g_output_lock;
std::atomic<bool> g_hold{false};
thread_local std::string t_held;

void write_locked(std::string_view text) noexcept {
  std::lock_guard lock(g_output_lock);
  server::write_all(1, text);
}

}  // namespace

void write_stdout(std::string_view text) noexcept {
  if (!g_hold.load(std::memory_order_relaxed)) {
    write_locked(text);
    return;
  }
  try {
    t_held.append(text);
  } catch (...) {
    write_locked(text);  // no memory to hold it: write it now
  }
}

void hold_stdout() noexcept { g_hold.store(true); }

std::string* held_stdout() noexcept { return g_hold.load(std::memory_order_relaxed) ? &t_held : nullptr; }

void flush_stdout() noexcept {
  if (t_held.empty()) return;
  write_locked(t_held);
  if (t_held.capacity() > 65536) std::string().swap(t_held);
  else t_held.clear();
}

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
