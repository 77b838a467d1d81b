// The listening socket, the worker threads and their accept loops.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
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

// No delay, and keep-alive probes every 15 seconds. Set on the listening socket, they are
// inherited by every connection it accepts, which so needs no system call of its own for them.
void set_conn_options(int fd) {
  int one = 1, period = 15;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

// Opens and binds the dual-stack wildcard listener; on failure returns the error.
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
  set_conn_options(fd);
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
  fd_out = fd;
  return nullptr;
}

// Starts taking connections on the bound listener; on failure returns the error.
std::exception_ptr start_listening(int fd, int port) {
  if (::listen(fd, listen_backlog()) < 0)
    return listen_error(":" + std::to_string(port), std::make_exception_ptr(syscall_error("listen", errno)));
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

// Accept failures that pass: reset or aborted by the peer, interrupted, no file descriptor
// left, would block, timed out.
bool passing(int e) {
  return e == ECONNRESET || e == ECONNABORTED || e == EINTR || e == EMFILE || e == ENFILE || e == EAGAIN ||
         e == EWOULDBLOCK || e == ETIMEDOUT;
}

// "5ms", "1s": the duration form of the retry delay.
std::string delay_text(std::chrono::milliseconds d) {
  if (d.count() >= 1000) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

using clock_type = std::chrono::steady_clock;

// What the accept loops of all workers share. On the path of an accepted connection only
// `paused` is read; the lock is taken on failures and on the success or the empty queue that
// ends a back-off.
//
// Retrying after a failure is one sequence of delays and notices for all loops: the loop that
// fails first leads it, and the others pause until it ends. While the others pause the leader
// alone accepts, so what it sees is what one accept loop would see: with several loops, running
// out of descriptors can otherwise be a loop losing the race for the last one (or for the
// connection it was after) against another, which accepts.
struct accept_shared {
  std::string local;  // the listener's address, for the notices and the failure
  handler& h;

  std::atomic<bool> paused{false};  // a loop leads a back-off; the others do not accept
  std::mutex backoff_mutex;
  std::chrono::milliseconds delay{0};
  clock_type::time_point until{};  // the end of the leader's current delay

  // The failure that ends serving; the first one wins.
  std::mutex end_mutex;
  std::condition_variable ended;
  std::exception_ptr failure;
  std::atomic<bool> stopping{false};

  // How many connections each worker has taken, to share them out evenly (filled before
  // accepting starts).
  std::vector<const std::atomic<unsigned long>*> taken;

  accept_shared(std::string l, handler& hh) : local(std::move(l)), h(hh) {}

  // False when another worker has taken fewer connections than `mine` by more than two. Counting
  // every connection taken (not those open now) shares each burst of new connections out evenly
  // however many older ones are open or idle.
  bool my_turn(const std::atomic<unsigned long>& mine) const noexcept {
    unsigned long n = mine.load(std::memory_order_relaxed);
    for (const auto* other : taken)
      if (other->load(std::memory_order_relaxed) + 2 < n) return false;
    return true;
  }

  // True when the calling loop becomes the leader of a back-off.
  bool lead() {
    std::lock_guard lock(backoff_mutex);
    if (paused.load(std::memory_order_relaxed)) return false;
    until = clock_type::now();
    paused.store(true, std::memory_order_relaxed);
    return true;
  }

  // The leader's back-off ends: after a success the delays start over.
  void release(bool success) {
    std::lock_guard lock(backoff_mutex);
    if (success) delay = std::chrono::milliseconds{0};
    paused.store(false, std::memory_order_relaxed);
  }

  // Until when a pausing loop waits before it looks again.
  clock_type::time_point pause_end() {
    using namespace std::chrono_literals;
    auto soon = clock_type::now() + 1ms;
    std::lock_guard lock(backoff_mutex);
    return std::max(until, soon);
  }

  // The leader's next delay, with its notice; the time it ends.
  clock_type::time_point failed(int err) {
    using namespace std::chrono_literals;
    std::lock_guard lock(backoff_mutex);
    delay = delay == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1000ms);
    until = clock_type::now() + delay;
    // The same text as the failure's, made without an exception object: the process may be out
    // of file descriptors, and nothing here should need one.
    notice("http: Accept error: accept tcp " + local + ": accept: " + errno_text(err) + "; retrying in " +
           delay_text(delay));
    return until;
  }

  void end(int err) {
    auto cause = std::make_exception_ptr(syscall_error("accept", err));
    auto e = std::make_exception_ptr(net_op_error("accept", "tcp", local, cause));
    std::lock_guard lock(end_mutex);
    if (!failure) failure = e;
    ended.notify_all();
  }
};

struct worker {
  asio::io_context ctx{1};
  server::poller poll{ctx};  // the connections this worker serves
  std::atomic<unsigned long> taken{0};  // connections accepted, written by this worker only
  asio::ip::tcp::acceptor acc{ctx};  // over this worker's own descriptor of the listening socket
  std::thread thread;
};

// Takes over a descriptor from accept4 and starts serving it on this worker. 0, or the error
// that kept the connection from being taken over (the descriptor is then closed).
int start_connection(worker& w, accept_shared& s, int fd, const sockaddr_storage& peer, socklen_t len) {
  asio::ip::tcp::endpoint ep;
  std::memcpy(ep.data(), &peer, std::min<std::size_t>(len, ep.capacity()));
  ep.resize(std::min<std::size_t>(len, ep.capacity()));
  return start_serving(w.ctx, w.poll, fd, peer_text(ep), s.h);
}

// True when a connection waits to be accepted (or the listener has an error to report).
bool listener_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

// One worker's accept loop. Connections it accepts are served on its own thread.
asio::awaitable<void> accept_loop(worker& w, accept_shared& s) {
  using namespace std::chrono_literals;
  constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
  // normal: accepts; checking: leads a back-off that has not started yet, and looks again once
  // the accepts in flight on other loops are over; backing_off: leads a back-off.
  enum class role { normal, checking, backing_off } r = role::normal;
  asio::steady_timer timer(w.ctx);
  for (;;) {
    if (s.stopping.load(std::memory_order_relaxed)) co_return;
    if (r == role::normal && s.paused.load(std::memory_order_relaxed)) {
      timer.expires_at(s.pause_end());
      co_await timer.async_wait(use_tuple);
      continue;
    }
    if (r == role::normal && !s.my_turn(w.taken)) {
      // Another worker has taken fewer connections: it is given a moment to take the one waiting,
      // so that the workers share the load; then this loop accepts as usual.
      timer.expires_after(200us);
      co_await timer.async_wait(use_tuple);
    }
    sockaddr_storage peer;
    socklen_t len = sizeof peer;
    int fd = ::accept4(w.acc.native_handle(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    int err = fd >= 0 ? start_connection(w, s, fd, peer, len) : errno;
    if (err == 0) {
      w.taken.store(w.taken.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      if (r != role::normal) {
        r = role::normal;
        s.release(true);
      }
      // Let the new connection and the others on this worker run before the next accept.
      co_await asio::post(w.ctx, asio::use_awaitable);
      continue;
    }
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (r != role::normal) {
        r = role::normal;
        s.release(false);
      }
      auto [ec] = co_await w.acc.async_wait(asio::socket_base::wait_read, use_tuple);
      if (ec && !s.stopping.load(std::memory_order_relaxed)) {
        s.end(ec.value());
        co_return;
      }
      continue;
    }
    // Interrupted, or the peer gave up while it waited in the queue: try the next one.
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
    if (!passing(err)) {
      if (!s.stopping.load(std::memory_order_relaxed)) s.end(err);
      co_return;
    }
    bool no_descriptor = err == EMFILE || err == ENFILE;
    if (r == role::normal) {
      // Out of descriptors with no connection waiting: another loop took the last descriptor,
      // and the connection this loop was after.
      if (no_descriptor && !listener_readable(w.acc.native_handle())) continue;
      if (!s.lead()) continue;  // another loop leads: pause
      if (no_descriptor) {
        r = role::checking;
        timer.expires_after(1ms);
        co_await timer.async_wait(use_tuple);
        continue;
      }
    } else if (r == role::checking && no_descriptor && !listener_readable(w.acc.native_handle())) {
      r = role::normal;
      s.release(false);
      continue;
    }
    r = role::backing_off;
    timer.expires_at(s.failed(err));
    co_await timer.async_wait(use_tuple);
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

  // Every worker accepts on the one listening socket, through a descriptor of its own, and
  // serves what it accepts. The workers run before the socket listens, so that the server is
  // whole once a client can connect. The shared state and the workers live as long as the
  // process: connections in progress are left to end with it.
  auto* shared = new accept_shared(std::move(local), h);
  std::vector<worker*> workers;
  auto stop_workers = [&] {
    for (worker* w : workers) {
      w->ctx.stop();
      if (w->thread.joinable()) w->thread.join();
      delete w;  // closes its descriptor of the listener
    }
    delete shared;
  };
  try {
    unsigned n = worker_count();
    for (unsigned i = 0; i < n; ++i) {
      int own = i == 0 ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (own < 0) break;  // no descriptor left for more accept loops: the others do without
      std::unique_ptr<worker> w;
      try {
        w = std::make_unique<worker>();
      } catch (...) {
        ::close(own);
        throw;
      }
      w->acc.assign(v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), own);
      workers.push_back(w.release());
    }
    for (worker* w : workers)
      w->thread = std::thread([w] {
        auto guard = asio::make_work_guard(w->ctx);
        w->ctx.run();
      });
  } catch (const std::exception& e) {
    // Out of descriptors, memory or threads before a single connection could be served.
    stop_workers();
    if (workers.empty()) ::close(fd);
    std::string text = e.what();
    if (auto* se = dynamic_cast<const std::system_error*>(&e); se && se->code().category() == std::system_category()) {
      // "call: Too many open files" in the lower-case form of the other system messages.
      std::string msg = se->code().message();
      if (text.ends_with(msg)) text.replace(text.size() - msg.size(), msg.size(), errno_text(se->code().value()));
    }
    return std::make_exception_ptr(setup_error("start serving: " + text));
  }
  if (auto err = start_listening(fd, port)) {
    stop_workers();
    return err;
  }
  for (worker* w : workers) shared->taken.push_back(&w->taken);
  for (worker* w : workers) asio::co_spawn(w->ctx, accept_loop(*w, *shared), asio::detached);

  std::exception_ptr failure;
  {
    std::unique_lock lock(shared->end_mutex);
    shared->ended.wait(lock, [&] { return shared->failure != nullptr; });
    failure = shared->failure;
  }
  // Serving ends: the other accept loops stop and no further connection is taken.
  shared->stopping.store(true);
  for (worker* w : workers) {
    asio::post(w->ctx, [w] {
      std::error_code ec;
      w->acc.close(ec);
    });
    w->thread.detach();
  }
  return failure;
}

}  // namespace server
