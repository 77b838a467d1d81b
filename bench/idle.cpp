// Holds many idle kept connections open against a server on the loopback interface.
//
//   idle PORT COUNT
//
// Opens COUNT connections to 127.0.0.1:PORT one after another; on each it sends one
// GET /ping and reads the whole answer, so every connection is an idle kept connection with
// nothing read ahead. Then prints "ready N" (N answered) and holds them until SIGTERM or
// SIGINT, when it reports on standard error how many the server had closed meanwhile.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string_view>
#include <vector>

namespace {

constexpr long kMaxCount = 50000;
volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

// Reads one answer with a Content-Length body; false on error, close or time-out.
bool read_answer(int fd) {
  char buf[4096];
  std::size_t have = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf + have, sizeof buf - have, 0);
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
    std::string_view s(buf, have);
    auto end = s.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      if (have == sizeof buf) return false;
      continue;
    }
    std::size_t length = 0;
    for (std::size_t p = 0; p < end;) {
      auto eol = s.find("\r\n", p);
      std::string_view line = s.substr(p, eol - p);
      if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0) {
        length = 0;
        for (char c : line.substr(15))
          if (c >= '0' && c <= '9') length = length * 10 + static_cast<std::size_t>(c - '0');
      }
      p = eol + 2;
    }
    if (have >= end + 4 + length) return have == end + 4 + length;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: idle PORT COUNT\n");
    return 2;
  }
  long port = std::strtol(argv[1], nullptr, 10);
  long count = std::strtol(argv[2], nullptr, 10);
  if (port <= 0 || port > 65535 || count <= 0 || count > kMaxCount) {
    std::fprintf(stderr, "idle: port 1-65535 and count 1-%ld\n", kMaxCount);
    return 2;
  }

  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < static_cast<rlim_t>(count) + 64) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < static_cast<rlim_t>(count) + 64) {
      std::fprintf(stderr, "idle: the open-file limit %lu is too low for %ld connections\n",
                   static_cast<unsigned long>(lim.rlim_cur), count);
      return 1;
    }
  }

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  static const char kRequest[] = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: idle\r\n\r\n";

  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(count));
  long failed = 0;
  for (long i = 0; i < count && !g_stop; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      std::fprintf(stderr, "idle: socket: %s\n", std::strerror(errno));
      break;
    }
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        ::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kRequest - 1) ||
        !read_answer(fd)) {
      ::close(fd);
      ++failed;
      continue;
    }
    fds.push_back(fd);
  }
  std::printf("ready %zu\n", fds.size());
  std::fflush(stdout);
  if (failed) std::fprintf(stderr, "idle: %ld connections failed\n", failed);

  while (!g_stop) pause();

  // A connection the server closed is readable (end of input) or reports an error.
  std::vector<pollfd> pfds;
  pfds.reserve(fds.size());
  for (int fd : fds) pfds.push_back(pollfd{fd, POLLIN | POLLRDHUP, 0});
  int closed = ::poll(pfds.data(), pfds.size(), 0);
  std::fprintf(stderr, "idle: held %zu connections, %d closed by the server meanwhile\n", fds.size(),
               closed < 0 ? 0 : closed);
  for (int fd : fds) ::close(fd);
  return 0;
}
