// Pipelined requests: answers held back to share one write still reach the client before the
// server waits for more, and before a refusal.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace {

using namespace e2e;

const std::string kGet = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string& kPong = ping_answer;

TEST(Pipeline, AnswersGoOutBeforeWaitingForTheRestOfARequest) {
  server s("release");
  client c(s.port);
  // Two whole requests and the start of a third: both answers must arrive although the third
  // request is still incomplete.
  c.send(kGet + kGet + "GET /pi");
  EXPECT_EQ(mask_date(c.read_response()), kPong);
  EXPECT_EQ(mask_date(c.read_response()), kPong);
  EXPECT_TRUE(c.silent(200ms));
  c.send("ng HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(mask_date(c.read_response()), kPong);
}

TEST(Pipeline, AnswersGoOutBeforeARefusal) {
  server s("release");
  client c(s.port);
  c.send(kGet + kGet + "BAD\r\n\r\n");
  std::string all = mask_date(c.read_all(2000ms));
  EXPECT_EQ(all, kPong + kPong +
                     "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
                     "close\r\n\r\n400 Bad Request");
}

TEST(Pipeline, AnswersGoOutBeforeAClose) {
  server s("release");
  client c(s.port);
  c.send(kGet + "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" + kGet);
  std::string all = mask_date(c.read_all(2000ms));
  std::string closing = kPong;
  closing.insert(closing.find("\r\n\r\n"), "\r\nConnection: close");
  EXPECT_EQ(all, kPong + closing);  // the third request is never answered
}

// The service with one worker, so that all connections are on it, and its log on /dev/null, as
// a pipe nobody reads would stop the worker once full.
struct one_worker {
  int port = free_port();
  process proc{"/bin/sh", options(port)};
  static spawn_options options(int port) {
    spawn_options o;
    o.env = {{"PONG_MODE", "release"}, {"PORT", std::to_string(port)}};
    o.args = {"-c", "exec /usr/bin/taskset -c 0 \"$0\" >/dev/null", pong_binary()};
    return o;
  }
};

// Connections the process holds (sockets not listening).
int open_connections(int pid) {
  int n = 0;
  for (const tcp_socket& s : tcp_sockets(pid)) n += s.state != "0A";
  return n;
}

// A client that sends many requests and reads none fills the socket buffers both ways; its
// answers wait until it reads again, while every other connection on the same worker is served.
TEST(Pipeline, ClientThatStopsReadingDelaysOnlyItself) {
  if (::access("/usr/bin/taskset", X_OK) != 0) GTEST_SKIP() << "taskset is not installed";
  one_worker s;
  ASSERT_TRUE(s.proc.wait_listening(s.port));
  int port = s.port;

  // 14 MB of answers: far more than the buffers of both sockets hold.
  constexpr int count = 100000;
  std::string many;
  for (int i = 0; i < count; ++i) many += kGet;
  client stuck(port);
  std::thread sender([&] { stuck.send(many); });
  std::this_thread::sleep_for(300ms);

  client other(port);
  for (int i = 0; i < 3; ++i) {
    other.send(kGet);
    ASSERT_EQ(mask_date(other.read_response()), kPong);
  }

  for (int i = 0; i < count; ++i) {
    std::string got = mask_date(stuck.read_response(5000ms));
    ASSERT_EQ(got, kPong) << "answer " << i;
  }
  sender.join();
  EXPECT_TRUE(stuck.silent(100ms));
}

// Clients that reset their connections while the server waits to send them more answers leave
// no connection behind (none is left open on the server), and the worker goes on serving.
TEST(Pipeline, ClientsThatResetWhileTheirAnswersWaitLeaveNothingBehind) {
  if (::access("/usr/bin/taskset", X_OK) != 0) GTEST_SKIP() << "taskset is not installed";
  one_worker s;
  ASSERT_TRUE(s.proc.wait_listening(s.port));

  std::string many;
  for (int i = 0; i < 100000; ++i) many += kGet;  // 14 MB of answers each
  std::vector<std::unique_ptr<client>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<client>(s.port));
    // As much as the socket takes without blocking: the server stops reading once its own
    // sends are full.
    std::size_t sent = 0;
    auto until = std::chrono::steady_clock::now() + 300ms;
    while (sent < many.size() && std::chrono::steady_clock::now() < until) {
      ssize_t n = ::send(clients.back()->fd(), many.data() + sent, many.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      else std::this_thread::sleep_for(5ms);
    }
  }
  std::this_thread::sleep_for(1000ms);  // the server answers what it has read, until its sends fill
  for (auto& c : clients) {
    linger reset{1, 0};
    ::setsockopt(c->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  clients.clear();  // closed with a reset

  auto until = std::chrono::steady_clock::now() + 5s;
  while (open_connections(s.proc.pid()) > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(open_connections(s.proc.pid()), 0);
  client c(s.port);
  c.send(kGet);
  EXPECT_EQ(mask_date(c.read_response()), kPong);
}

}  // namespace
