// Counts heap allocations on the warm GET /ping path. This executable replaces the global
// operator new and delete with counting versions, builds an engine like the service's (the
// default engine and GET /ping with the service's handler) and serves many requests on one
// connection: once in memory (parse, serve, finish, as the connection loop does) and once over
// a real socket to the engine serving in this process. After a warm-up, no request may allocate.
//
// PONG_ALLOC_TRACE=1 prints a backtrace on standard error for every allocation of one warm
// request (names through c++filt, lines through addr2line or gdb).
#include <arpa/inet.h>
#include <execinfo.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "router/engine.hpp"
#include "router/mode.hpp"
#include "server/parser.hpp"

// ---- counting allocator ----
namespace {

std::atomic<long> g_allocations{0};
std::atomic<bool> g_trace{false};
thread_local bool t_tracing = false;

void note_allocation(std::size_t n) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (!g_trace.load(std::memory_order_relaxed) || t_tracing) return;
  t_tracing = true;
  char head[64];
  int len = std::snprintf(head, sizeof head, "---- allocation of %zu bytes\n", n);
  (void)!::write(2, head, static_cast<std::size_t>(len));
  void* frames[40];
  int k = ::backtrace(frames, 40);
  ::backtrace_symbols_fd(frames, k, 2);
  t_tracing = false;
}

void* allocate(std::size_t n) {
  note_allocation(n);
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

void* allocate_aligned(std::size_t n, std::align_val_t a) {
  note_allocation(n);
  std::size_t align = static_cast<std::size_t>(a);
  if (align < sizeof(void*)) align = sizeof(void*);
  void* p = nullptr;
  if (posix_memalign(&p, align, n ? n : 1) != 0) throw std::bad_alloc();
  return p;
}

// backtrace() loads its unwinder on first use; do that before anything is counted.
const bool g_unwinder_loaded = [] {
  void* frames[2];
  ::backtrace(frames, 2);
  return true;
}();

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  note_allocation(n);
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  note_allocation(n);
  return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

constexpr int kWarmRequests = 1000;
constexpr int kCountedRequests = 10000;
constexpr std::string_view kRequest = "GET /ping HTTP/1.1\r\nHost: localhost\r\nUser-Agent: alloc-test\r\n\r\n";
constexpr std::string_view kBody = "{\"message\":\"pong\"}";

// The service's engine, built once for the process as cmd/main.cpp builds it.
router::engine& service() {
  static router::engine* e = [] {
    router::set_mode(router::mode::release);
    auto pingHandler = [](router::context& c) { c.json(200, router::json::object{{"message", "pong"}}); };
    router::engine& r = router::default_engine();
    r.GET("/ping", {router::handler(pingHandler, "main.pingHandler")});
    return &r;
  }();
  return *e;
}

// Standard output goes to /dev/null while it lives: the request log is written but not kept.
class quiet_stdout {
 public:
  quiet_stdout() : saved_(::dup(1)) {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 1);
    ::close(null);
  }
  ~quiet_stdout() {
    ::dup2(saved_, 1);
    ::close(saved_);
  }
  quiet_stdout(const quiet_stdout&) = delete;
  quiet_stdout& operator=(const quiet_stdout&) = delete;

 private:
  int saved_;
};

// Runs `one` (a request; false on a wrong answer) warm, then traced when asked, then counted.
// Returns the allocations of the counted requests, or -1 when an answer was wrong.
template <class F>
long count_warm(F&& one) {
  quiet_stdout quiet;
  for (int i = 0; i < kWarmRequests; ++i)
    if (!one()) return -1;
  const char* trace = std::getenv("PONG_ALLOC_TRACE");
  if (trace && *trace && std::string_view(trace) != "0") {
    g_trace = true;
    bool ok = one();
    g_trace = false;
    if (!ok) return -1;
  }
  long before = g_allocations.load();
  for (int i = 0; i < kCountedRequests; ++i)
    if (!one()) return -1;
  return g_allocations.load() - before;
}

TEST(AllocationCount, CountsAllocations) {
  long before = g_allocations.load();
  std::string s(100, 'x');
  long seen = g_allocations.load() - before;
  EXPECT_EQ(s.size(), 100u);
  EXPECT_EQ(seen, 1);
}

// Parse, serve and finish on one connection's reused request, response and output buffer.
TEST(AllocationCount, WarmPingInMemoryAllocatesNothing) {
  router::engine& e = service();
  std::vector<char> in(kRequest.size());
  server::request req;
  server::response resp;
  std::string out;
  auto one = [&] {
    std::memcpy(in.data(), kRequest.data(), kRequest.size());  // the parser works in place
    auto pr = server::parse_request(in.data(), in.size(), req);
    if (pr.status != server::parse_status::ok || pr.consumed != kRequest.size()) return false;
    req.peer = "127.0.0.1:40000";
    resp.start(req, out);
    e.serve(resp, req);
    resp.finish();
    bool ok = out.size() > kBody.size() && std::string_view(out).substr(out.size() - kBody.size()) == kBody &&
              std::string_view(out).substr(0, 15) == "HTTP/1.1 200 OK";
    out.clear();
    return ok;
  };
  long n = count_warm(one);
  ASSERT_NE(n, -1) << "a wrong answer";
  EXPECT_EQ(n, 0) << static_cast<double>(n) / kCountedRequests << " allocations per warm request";
}

// A free TCP port on the wildcard address, for the engine to listen on.
int free_port() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_any;
  socklen_t len = sizeof sa;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  ::close(fd);
  return ntohs(sa.sin6_port);
}

// Sends one request and reads its whole answer into a fixed buffer; false on a wrong answer.
bool exchange(int fd) {
  if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRequest.size()))
    return false;
  static thread_local char buf[4096];
  std::size_t have = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf + have, sizeof buf - have, 0);
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
    std::string_view s(buf, have);
    std::size_t head = s.find("\r\n\r\n");
    if (head == std::string_view::npos) {
      if (have == sizeof buf) return false;
      continue;
    }
    if (have < head + 4 + kBody.size()) continue;
    return have == head + 4 + kBody.size() && s.substr(head + 4) == kBody && s.substr(0, 15) == "HTTP/1.1 200 OK";
  }
}

// The whole path of a kept connection: socket reads and writes, the connection loop, the engine.
TEST(AllocationCount, WarmPingOverSocketAllocatesNothing) {
  router::engine& e = service();
  // A port found free may be taken before the engine binds it: then serving ends at once and
  // another port is tried.
  int fd = -1;
  std::string addr;
  for (int tries = 0; tries < 5 && fd < 0; ++tries) {
    int port = free_port();
    ASSERT_GT(port, 0);
    addr = ":" + std::to_string(port);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // The engine serves for the rest of the process; its threads end with it. It runs on one
    // processor, so with one worker: what is counted is that worker serving this connection,
    // not other workers that start up late on a busy machine.
    std::thread([&e, addr, ended] {
      cpu_set_t one_cpu;
      CPU_ZERO(&one_cpu);
      CPU_SET(static_cast<unsigned>(std::max(::sched_getcpu(), 0)), &one_cpu);
      ::sched_setaffinity(0, sizeof one_cpu, &one_cpu);
      e.run({addr});
      *ended = true;
    }).detach();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int attempt = 0; attempt < 400 && fd < 0 && !*ended; ++attempt) {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        fd = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }
  }
  ASSERT_GE(fd, 0) << "the engine does not accept on " << addr;
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  long n = count_warm([fd] { return exchange(fd); });
  ::close(fd);
  ASSERT_NE(n, -1) << "a wrong answer";
  EXPECT_EQ(n, 0) << static_cast<double>(n) / kCountedRequests << " allocations per warm request";
}

}  // namespace
