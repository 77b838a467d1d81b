// Pipelined requests: answers held back to share one write still reach the client before the
// server waits for more, and before a refusal.
#include <gtest/gtest.h>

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

}  // namespace
