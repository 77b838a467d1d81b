// Pipelined requests: answers held back to share one write still reach the client before the
// server waits for more, and before a refusal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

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

// A client that sends many requests and reads none fills the socket buffers both ways; its
// answers wait until it reads again, while every other connection on the same worker is served.
TEST(Pipeline, ClientThatStopsReadingDelaysOnlyItself) {
  if (::access("/usr/bin/taskset", X_OK) != 0) GTEST_SKIP() << "taskset is not installed";
  int port = free_port();
  spawn_options o;
  o.env = {{"PONG_MODE", "release"}, {"PORT", std::to_string(port)}};
  // One worker, so both connections are on it; the log goes to /dev/null, as a pipe nobody
  // reads would stop the worker once full.
  o.args = {"-c", "exec /usr/bin/taskset -c 0 \"$0\" >/dev/null", pong_binary()};
  process p("/bin/sh", o);
  ASSERT_TRUE(p.wait_listening(port));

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

}  // namespace
