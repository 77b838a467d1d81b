// The connection loop and the accept loop over real sockets: idle and partial clients,
// pipelining, running out of file descriptors, many connections, slow clients, socket options.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace {

using namespace e2e;
using clock_type = std::chrono::steady_clock;

const std::string kPingRequest = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string& kPing11 = ping_answer;
const std::string& kNotFound = not_found_answer;

// Raises this process's open-file limit to at least `n` (up to the hard limit); the new soft limit.
rlim_t raise_nofile(rlim_t n) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < n) {
    rl.rlim_cur = std::min(n, rl.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  ::getrlimit(RLIMIT_NOFILE, &rl);
  return rl.rlim_cur;
}

int connect_nonblocking(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return fd;
}

TEST(Connection, IdleConnectionStaysOpenAndGetsNothing) {
  server s("release");
  client idle(s.port);
  EXPECT_TRUE(idle.silent(1500ms));
  idle.send(kPingRequest);  // and it is still served afterwards
  EXPECT_EQ(mask_date(idle.read_response()), kPing11);
  EXPECT_EQ(s.proc.err(), "");
}

TEST(Connection, FewerThanFourBytesThenCloseGetNothing) {
  server s("release");
  for (std::string_view bytes : {"", "G", "GE", "GET"}) {
    SCOPED_TRACE(std::string(bytes));
    client c(s.port);
    c.send(kPingRequest);
    EXPECT_EQ(mask_date(c.read_response()), kPing11);
    c.send(bytes);
    c.shutdown_write();
    EXPECT_EQ(c.read_all(2000ms), "");  // closed without an answer
  }
}

TEST(Connection, PipelinedRequestsAreAnsweredInOrder) {
  server s("release");
  {
    client c(s.port);
    c.send(kPingRequest + "GET /foo HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(mask_date(c.read_response()), kPing11);
    EXPECT_EQ(mask_date(c.read_response()), kNotFound);
    EXPECT_TRUE(c.silent(100ms));
  }
  {
    // More than a read buffer's worth in one send, cut at arbitrary places by the reads.
    client c(s.port);
    std::string many;
    for (int i = 0; i < 300; ++i) many += i % 2 ? kPingRequest : "GET /foo HTTP/1.1\r\nHost: x\r\n\r\n";
    c.send(many);
    for (int i = 0; i < 300; ++i) {
      std::string got = mask_date(c.read_response());
      ASSERT_EQ(got, i % 2 ? kPing11 : kNotFound) << "answer " << i;
    }
  }
}

TEST(Connection, AcceptRetriesWithGrowingDelaysWhenOutOfFileDescriptorsAndRecovers) {
  spawn_options o;
  int port = free_port();
  o.env = {{"PONG_MODE", "release"}, {"PORT", std::to_string(port)}};
  o.nofile = 100;
  process p(pong_binary(), o);
  ASSERT_TRUE(p.wait_listening(port));
  std::string prefix = "http: Accept error: accept tcp [::]:" + std::to_string(port) + ": accept: too many open files; ";

  // Connect until the server runs out; the last one waits in the listen queue.
  std::vector<std::unique_ptr<client>> clients;
  while (!p.wait_err(prefix, 30ms) && clients.size() < 150) clients.push_back(std::make_unique<client>(port));
  ASSERT_TRUE(p.wait_err(prefix + "retrying in 320ms", 3000ms)) << p.err();
  std::string err = p.err();
  std::size_t at = 0;
  for (const char* d : {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms"}) {
    std::size_t next = err.find(prefix + "retrying in " + d + "\n", at);
    ASSERT_NE(next, std::string::npos) << d << " after " << at << " in\n" << err;
    at = next;
  }
  // Each notice is one line after the date and time.
  std::size_t line = err.find(prefix);
  ASSERT_GE(line, 20u);
  EXPECT_EQ(err[line - 1], ' ');
  EXPECT_EQ(err[line - 10], ' ');

  // Closing connections frees descriptors; the waiting ones are accepted and served.
  clients.resize(clients.size() - 10);
  client fresh(port);
  fresh.send(kPingRequest);
  EXPECT_EQ(mask_date(fresh.read_response(5000ms)), kPing11);

  // After a success the delays start over at 5ms.
  std::size_t mark = p.err().size();
  while (p.err().find(prefix, mark) == std::string::npos && clients.size() < 200) {
    clients.push_back(std::make_unique<client>(port));
    p.wait_err("\n", 30ms);
  }
  ASSERT_TRUE(p.wait_err(prefix + "retrying in 10ms", 3000ms));
  std::string later = p.err().substr(mark);
  EXPECT_EQ(later.find(prefix), later.find(prefix + "retrying in 5ms\n")) << later;
  clients.clear();
}

TEST(Connection, TenThousandConcurrentConnectionsAreAllServed) {
  constexpr int kClients = 10000;
  if (raise_nofile(kClients + 200) < kClients + 100) GTEST_SKIP() << "open-file limit too low";
  server s("release");
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<int> fds(kClients);
  std::vector<std::string> got(kClients);
  for (int i = 0; i < kClients; ++i) {
    fds[i] = connect_nonblocking(s.port);
    ASSERT_GE(fds[i], 0);
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
  }
  std::vector<bool> sent(kClients, false);
  int done = 0;
  auto deadline = clock_type::now() + 40s;
  epoll_event events[512];
  while (done < kClients && clock_type::now() < deadline) {
    s.proc.out();  // keep the request log pipe drained
    int n = ::epoll_wait(ep, events, 512, 100);
    for (int k = 0; k < n; ++k) {
      int i = static_cast<int>(events[k].data.u32);
      if ((events[k].events & EPOLLOUT) && !sent[i]) {
        if (::send(fds[i], kPingRequest.data(), kPingRequest.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(kPingRequest.size())) {
          sent[i] = true;
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.u32 = static_cast<uint32_t>(i);
          ::epoll_ctl(ep, EPOLL_CTL_MOD, fds[i], &ev);
        }
      }
      if (events[k].events & EPOLLIN) {
        char buf[512];
        ssize_t r = ::recv(fds[i], buf, sizeof buf, 0);
        if (r > 0) got[i].append(buf, static_cast<std::size_t>(r));
        if (r > 0 && got[i].size() == 141) {
          ++done;
          ::epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);  // stays open: all are concurrent
        }
      }
    }
  }
  EXPECT_EQ(done, kClients);
  int right = 0;
  for (auto& g : got) right += mask_date(g) == kPing11;
  EXPECT_EQ(right, kClients);
  for (int fd : fds) ::close(fd);
  ::close(ep);
}

// 10,000 connections each holding half a request head take memory for their buffers and
// request records; once they are closed and the server has been quiet a while, it gives that
// memory back.
TEST(Connection, MemoryHeldByABurstOfHalfReadHeadsComesBackOnceTheyClose) {
#ifdef PONG_SANITIZED
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory apart on purpose";
#endif
  constexpr int kClients = 10000;
  if (raise_nofile(kClients + 200) < kClients + 100) GTEST_SKIP() << "open-file limit too low";
  spawn_options quiet;
  quiet.stdout_null = true;
  server s("release", {}, pong_binary(), quiet);
  {
    client c(s.port);
    for (int i = 0; i < 100; ++i) {
      c.send(kPingRequest);
      ASSERT_EQ(mask_date(c.read_response()), kPing11);
    }
  }
  const long start = resident_kib(s.proc.pid());
  const std::string half = "GET /ping HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(200, 'a');
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(s.port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::send(fd, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
    fds.push_back(fd);
  }
  // The server has read them all once its memory stops growing.
  long peak = resident_kib(s.proc.pid());
  for (auto until = clock_type::now() + 10s; clock_type::now() < until;) {
    std::this_thread::sleep_for(300ms);
    long now = resident_kib(s.proc.pid());
    if (now <= peak) break;
    peak = now;
  }
  EXPECT_GT(peak, start + 16 * 1024) << "the burst should hold tens of megabytes";
  for (int fd : fds) ::close(fd);
  long after = peak;
  for (auto until = clock_type::now() + 10s; clock_type::now() < until && after > start + 16 * 1024;) {
    std::this_thread::sleep_for(200ms);
    after = resident_kib(s.proc.pid());
  }
  std::printf("resident: %ld KiB at the start, %ld KiB with the burst, %ld KiB after it\n", start, peak, after);
  EXPECT_LE(after, start + 16 * 1024);
  client c(s.port);
  c.send(kPingRequest);
  EXPECT_EQ(mask_date(c.read_response()), kPing11);
}

TEST(Connection, TricklingClientsDoNotSlowOthers) {
  constexpr int kSlow = 1000;
  if (raise_nofile(kSlow + 200) < kSlow + 100) GTEST_SKIP() << "open-file limit too low";
  server s("release");
  std::vector<std::unique_ptr<client>> slow;
  for (int i = 0; i < kSlow; ++i) slow.push_back(std::make_unique<client>(s.port));
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    const std::string request = "POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";
    for (std::size_t at = 0; !stop && at < request.size(); ++at) {
      for (auto& c : slow) c->send(request.substr(at, 1));
      for (int i = 0; i < 100 && !stop; ++i) std::this_thread::sleep_for(10ms);
    }
  });
  client fast(s.port);
  std::vector<double> latencies;
  auto until = clock_type::now() + 4s;
  while (clock_type::now() < until) {
    auto t0 = clock_type::now();
    fast.send(kPingRequest);
    std::string got = fast.read_response();
    latencies.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
    ASSERT_EQ(mask_date(got), kPing11);
    s.proc.out();
    std::this_thread::sleep_for(5ms);
  }
  stop = true;
  trickler.join();
  std::sort(latencies.begin(), latencies.end());
  double p99 = latencies[latencies.size() * 99 / 100];
  std::printf("GET /ping beside %d trickling clients: %zu requests, p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", kSlow,
              latencies.size(), latencies[latencies.size() / 2], p99, latencies.back());
  EXPECT_LT(p99, 200.0);
  // The slow clients are still waited for, none was answered or dropped.
  for (int i = 0; i < kSlow; i += 100) EXPECT_TRUE(slow[i]->silent(1ms));
}

// The socket statistics tool, when the system has it: the listen queue and the keep-alive timer.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

TEST(Connection, SocketStatisticsShowTheListenQueueAndTheKeepAliveTimer) {
  if (run("command -v ss").empty()) GTEST_SKIP() << "ss is not installed";
  long somaxconn = 128;
  if (FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
    if (std::fscanf(f, "%ld", &somaxconn) != 1 || somaxconn <= 0) somaxconn = 128;
    std::fclose(f);
  }
  somaxconn = std::min(somaxconn, 65535L);
  server s("release");
  client c(s.port);
  c.send(kPingRequest);
  EXPECT_EQ(mask_date(c.read_response()), kPing11);

  std::string port = std::to_string(s.port);
  std::string listening = run("ss -Htln 'sport = :" + port + "'");
  // State, Recv-Q, Send-Q (the queue length), local address.
  char state[32] = {};
  long recvq = -1, sendq = -1;
  ASSERT_EQ(std::sscanf(listening.c_str(), "%31s %ld %ld", state, &recvq, &sendq), 3) << listening;
  EXPECT_STREQ(state, "LISTEN");
  EXPECT_EQ(sendq, somaxconn) << listening;
  // One dual-stack socket on the wildcard address.
  EXPECT_TRUE(listening.find("*:" + port) != std::string::npos || listening.find("[::]:" + port) != std::string::npos)
      << listening;

  std::string established = run("ss -Htno state established 'sport = :" + port + "'");
  EXPECT_NE(established.find("timer:(keepalive,1"), std::string::npos) << established;  // 15 s, counting down
}

}  // namespace

namespace {

TEST(Connection, FailureEscapingTheHandlerIsReportedAndClosesOnlyThatConnection) {
  server s("release", {}, fixture_binary("connection_handlers"));
  client other(s.port);
  client c(s.port);
  c.send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = mask_date(c.read_all(3000ms));
  // What the response had framed already goes out; the chunked body is never terminated.
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nTransfer-Encoding: chunked\r\n\r\n";
  EXPECT_EQ(got.substr(0, head.size()), head);
  EXPECT_EQ(got.substr(head.size()), "bb8\r\n" + std::string(3000, 'p') + "\r\n");
  ASSERT_TRUE(s.proc.wait_err("\n", 2000ms));
  std::string err = s.proc.err();
  std::size_t at = err.find("http: panic serving 127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_EQ(at, 20u) << err;  // after the date and time
  std::size_t colon = err.find(": boom\n", at);
  EXPECT_NE(colon, std::string::npos) << err;
  EXPECT_GT(err.size(), colon + 8);  // the stack text follows
  other.send("GET /state HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(mask_date(other.read_response()),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nclear");
}

TEST(Connection, CancellationSignalIsRaisedWhenTheClientGoesAway) {
  server s("release", {}, fixture_binary("connection_handlers"));
  {
    client c(s.port);
    c.send("GET /wait-for-cancel HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(100ms);
  }  // closed while the handler runs
  EXPECT_TRUE(s.proc.wait_err("cancel signal raised\n", 3000ms)) << s.proc.err();
  client c(s.port);
  c.send("GET /wait-for-cancel HTTP/1.1\r\nHost: x\r\n\r\n");
  c.shutdown_write();  // the end of the client's stream counts as going away too
  EXPECT_TRUE(s.proc.wait_err("cancel signal raised\ncancel signal raised\n", 3000ms)) << s.proc.err();
}

}  // namespace

namespace {

// The heap allocations of the whole test server so far, as its /allocations route tells them.
long allocations(client& c) {
  c.send("GET /allocations HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = c.read_response();
  return std::stol(got.substr(got.size() - 20));
}

TEST(Connection, WarmKeptConnectionServesWithoutAllocating) {
  server s("release", {}, fixture_binary("connection_handlers"));
  client c(s.port);
  const std::string request = "GET /x HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < 50; ++i) {
    c.send(request);
    c.read_response();
  }
  allocations(c);
  long before = allocations(c);
  for (int i = 0; i < 200; ++i) {
    c.send(i % 2 ? request : request + request);  // one at a time and pipelined
    c.read_response();
    if (i % 2 == 0) c.read_response();
  }
  long after = allocations(c);
  EXPECT_EQ(after - before, 0) << "allocations over 300 requests on a warm connection";
}

}  // namespace

namespace {

int thread_count(int pid) {
  int n = 0;
  if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "Threads: %d", &n) == 1) break;
    std::fclose(f);
  }
  return n;
}

TEST(Connection, OneWorkerPerCpuOfTheAffinityMask) {
  if (run("command -v taskset").empty()) GTEST_SKIP() << "taskset is not installed";
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one CPU only";
  int port = free_port();
  spawn_options o;
  o.env = {{"PONG_MODE", "release"}, {"PORT", std::to_string(port)}};
  o.args = {"-c", "0-1", pong_binary()};
  process p("/usr/bin/taskset", o);
  ASSERT_TRUE(p.wait_listening(port));
  int threads = 3;  // the main thread and two workers, each accepting
#ifdef PONG_THREAD_SANITIZED
  threads += 1;  // the thread checker's own
#endif
  EXPECT_EQ(thread_count(p.pid()), threads);
  // Whichever worker accepts a connection serves it; all are served.
  std::vector<std::unique_ptr<client>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<client>(port));
    clients.back()->send(kPingRequest);
  }
  for (auto& c : clients) EXPECT_EQ(mask_date(c->read_response()), kPing11);
}

}  // namespace
