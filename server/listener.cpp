// The listening socket, the worker threads and the accept loop.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/connection.hpp"
#include "server/errors.hpp"
#include "server/notice.hpp"
#include "server/server.hpp"

namespace server {

namespace {

std::exception_ptr listen_error(const std::string& addr, std::exception_ptr cause) {
  return std::make_exception_ptr(net_op_error("listen", "tcp", addr, std::move(cause)));
}

std::exception_ptr address_error(std::string_view address, const std::string& why) {
  return listen_error("", std::make_exception_ptr(std::runtime_error("address " + std::string(address) + ": " + why)));
}

// Resolves the port text of the listen address: a decimal number 0-65535 (optional "+",
// leading zeros) or a service name known to the system.
std::exception_ptr resolve_port(std::string_view address, int& port) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return address_error(address, "missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view text = address.substr(colon + 1);
  if (host.find(':') != std::string_view::npos) return address_error(address, "too many colons in address");
  if (host.find('[') != std::string_view::npos || text.find('[') != std::string_view::npos)
    return address_error(address, "unexpected '[' in address");
  if (host.find(']') != std::string_view::npos || text.find(']') != std::string_view::npos)
    return address_error(address, "unexpected ']' in address");
  if (!host.empty())
    return listen_error("", std::make_exception_ptr(std::runtime_error("lookup " + std::string(host) +
                                                                          ": no such host")));
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  bool numeric = !digits.empty();
  for (char c : digits)
    if (c < '0' || c > '9') numeric = false;
  if (numeric) {
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    if (digits.size() > 5) return address_error(text, "invalid port");
    int v = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (v > 65535) return address_error(text, "invalid port");
    port = v;
    return nullptr;
  }
  std::string name(text);
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  if (!name.empty() && getservbyname_r(name.c_str(), "tcp", &entry, buf, sizeof buf, &found) == 0 && found) {
    port = ntohs(static_cast<uint16_t>(found->s_port));
    return nullptr;
  }
  return listen_error("", std::make_exception_ptr(std::runtime_error("lookup tcp/" + name + ": unknown port")));
}

int listen_backlog() {
  long v = 0;
  std::ifstream f("/proc/sys/net/core/somaxconn");
  if (!(f >> v) || v <= 0) v = 128;
  return static_cast<int>(v > 65535 ? 65535 : v);
}

// Opens the dual-stack wildcard listener; on failure returns the error.
std::exception_ptr open_listener(int port, int& fd_out, bool& v6) {
  std::string addr = ":" + std::to_string(port);
  v6 = true;
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    v6 = false;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  if (fd < 0) return listen_error(addr, std::make_exception_ptr(syscall_error("socket", errno)));
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc < 0) {
    int err = errno;
    ::close(fd);
    return listen_error(addr, std::make_exception_ptr(syscall_error("bind", err)));
  }
  if (::listen(fd, listen_backlog()) < 0) {
    int err = errno;
    ::close(fd);
    return listen_error(addr, std::make_exception_ptr(syscall_error("listen", err)));
  }
  fd_out = fd;
  return nullptr;
}

unsigned worker_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

void set_conn_options(server::socket& s) {
  int fd = s.native_handle();
  int one = 1, period = 15;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

// Accept failures that pass: reset or aborted by the peer, interrupted, no file descriptor
// left, would block, timed out.
bool passing(const std::error_code& ec) {
  int e = ec.value();
  return e == ECONNRESET || e == ECONNABORTED || e == EINTR || e == EMFILE || e == ENFILE || e == EAGAIN ||
         e == EWOULDBLOCK || e == ETIMEDOUT;
}

// "5ms", "1s": the duration form of the retry delay.
std::string delay_text(std::chrono::milliseconds d) {
  if (d.count() >= 1000) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

struct worker {
  asio::io_context ctx{1};
  std::thread thread;
};

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acc, std::vector<std::unique_ptr<worker>>& workers,
                                  handler& h, std::string local, std::exception_ptr& failure) {
  using namespace std::chrono_literals;
  std::chrono::milliseconds delay{0};
  std::size_t next = 0;
  asio::steady_timer timer(acc.get_executor());
  for (;;) {
    worker& w = *workers[next];
    auto [ec, sock] = co_await acc.async_accept(w.ctx, asio::experimental::as_tuple(asio::use_awaitable));
    if (!ec) {
      delay = 0ms;
      set_conn_options(sock);
      next = (next + 1) % workers.size();
      asio::co_spawn(w.ctx, serve_connection(std::move(sock), h), asio::detached);
      continue;
    }
    if (!passing(ec)) {
      auto cause = std::make_exception_ptr(syscall_error("accept", ec.value()));
      failure = std::make_exception_ptr(net_op_error("accept", "tcp", local, cause));
      co_return;
    }
    delay = delay == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1000ms);
    // The same text as the failure's, made without an exception object: the process may be out
    // of file descriptors, and nothing here should need one.
    notice("http: Accept error: accept tcp " + local + ": accept: " + errno_text(ec.value()) + "; retrying in " +
           delay_text(delay));
    timer.expires_after(delay);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

std::exception_ptr listen_and_serve(std::string_view address, handler& h) {
  int port = 0;
  if (auto err = resolve_port(address, port)) return err;
  int fd = -1;
  bool v6 = true;
  if (auto err = open_listener(port, fd, v6)) return err;

  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  int bound_port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                               : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  std::string local = (v6 ? "[::]:" : "0.0.0.0:") + std::to_string(bound_port);

  std::vector<std::unique_ptr<worker>> workers;
  unsigned n = worker_count();
  for (unsigned i = 0; i < n; ++i) workers.push_back(std::make_unique<worker>());
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& w : workers) {
    guards.push_back(asio::make_work_guard(w->ctx));
    w->thread = std::thread([&ctx = w->ctx] { ctx.run(); });
  }

  asio::io_context main_ctx{1};
  asio::ip::tcp::acceptor acc(main_ctx);
  acc.assign(v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd);
  std::exception_ptr failure;
  asio::co_spawn(main_ctx, accept_loop(acc, workers, h, local, failure), asio::detached);
  main_ctx.run();
  // Connections in progress are left to end with the process: the workers are never torn down.
  for (auto& w : workers) {
    w->thread.detach();
    (void)w.release();
  }
  return failure;
}

}  // namespace server
