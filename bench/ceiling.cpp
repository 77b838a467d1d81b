// The least a server can do per request on these sockets: the bench's ceiling.
//
//   ceiling PORT THREADS
//
// THREADS threads, each with its own listening socket on 127.0.0.1:PORT (SO_REUSEPORT) and its
// own edge-triggered epoll set. It does not parse HTTP: every blank line it reads ("\r\n\r\n")
// counts as one request and is answered with the same fixed 200 answer pong gives for
// GET /ping (a fixed Date), answers to one read going out in one write; no log. A read that
// holds "Connection: close" gets the answer with that line, and the connection is closed after
// it. Whatever rate wrk reaches against it is as much as wrk on its cores can drive; a server's
// figure near it says the client, not the server, is the limit.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::string_view answer =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: application/json; charset=utf-8\r\n"
    "Date: Mon, 21 Dec 2026 12:00:00 GMT\r\n"
    "Content-Length: 18\r\n"
    "\r\n"
    "{\"message\":\"pong\"}";
constexpr std::string_view closing_answer =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: application/json; charset=utf-8\r\n"
    "Date: Mon, 21 Dec 2026 12:00:00 GMT\r\n"
    "Content-Length: 18\r\n"
    "Connection: close\r\n"
    "\r\n"
    "{\"message\":\"pong\"}";

struct conn {
  int fd;
  int matched = 0;  // bytes of "\r\n\r\n" matched at the end of what was read
};

int listen_on(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0) {
    std::perror("ceiling: listen");
    std::exit(1);
  }
  return fd;
}

void serve(int port) {
  int lfd = listen_on(port);
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  std::vector<epoll_event> events(256);
  static thread_local char buf[16384];
  std::string out;
  for (;;) {
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<conn*>(events[i].data.ptr);
      if (!c) {
        for (;;) {
          int fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;
          int one = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event cev{};
          cev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
          cev.data.ptr = new conn{fd};
          ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &cev);
        }
        continue;
      }
      bool closed = false;
      for (;;) {
        ssize_t r = ::recv(c->fd, buf, sizeof buf, 0);
        if (r <= 0) {
          closed = r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
          break;
        }
        out.clear();
        bool close_after = std::string_view(buf, static_cast<std::size_t>(r)).find("Connection: close") !=
                           std::string_view::npos;
        for (ssize_t k = 0; k < r; ++k) {
          char want = (c->matched % 2 == 0) ? '\r' : '\n';
          if (buf[k] == want) {
            if (++c->matched == 4) {
              out.append(close_after ? closing_answer : answer);
              c->matched = 0;
            }
          } else {
            c->matched = buf[k] == '\r' ? 1 : 0;
          }
        }
        if (!out.empty() && ::send(c->fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) {
          closed = true;
          break;
        }
        if (close_after && !out.empty()) {
          closed = true;
          break;
        }
        if (static_cast<std::size_t>(r) < sizeof buf) break;  // drained: the next edge wakes us
      }
      if (closed) {
        ::close(c->fd);
        delete c;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ceiling PORT THREADS\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  int threads = std::atoi(argv[2]);
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i) ts.emplace_back(serve, port);
  for (auto& t : ts) t.join();
}
