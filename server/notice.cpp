#include "server/notice.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace server {

void write_all(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal interrupted the call before any byte was written, so the same range is tried
      // again. Any other error drops the rest.
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void notice(std::string_view text) {
  static std::mutex mu;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line(stamp, static_cast<std::size_t>(n));
  line += text;
  // The stamp makes the line non-empty even for empty text, so back() is valid. Text that already
  // ends in a newline gets no second one.
  if (line.back() != '\n') line += '\n';
  // Held across the whole loop in write_all, so a partial write cannot let another thread's notice
  // into the middle of this line.
  std::lock_guard lock(mu);
  write_all(2, line);
}

}  // namespace server
