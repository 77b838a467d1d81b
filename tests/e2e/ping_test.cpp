// The ping answer over real sockets, byte for byte.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace {

using namespace e2e;

const std::string& kPing11 = ping_answer;

TEST(Ping, AnswersHttp11AndKeepsTheConnection) {
  server s("release");
  client c(s.port);
  c.send("GET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::string first = c.read_response();
  // Checked before masking, while the date still has its 29 bytes: 123 bytes of head and 18 of
  // body.
  EXPECT_EQ(first.size(), 141u);
  EXPECT_EQ(mask_date(first), kPing11);
  c.send("GET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(mask_date(c.read_response()), kPing11);
  // Also shows that no stray byte follows the second answer and that the server has not closed.
  EXPECT_TRUE(c.silent(200ms));
}

TEST(Ping, ConnectionRulesByVersion) {
  struct tc {
    const char* name;
    std::string request;
    std::string answer;
    bool closes;
  } cases[] = {
      {"http10", "GET /ping HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nDate: <date>\r\nContent-Length: "
       "18\r\n\r\n{\"message\":\"pong\"}",
       true},
      {"http10 keep-alive", "GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nDate: <date>\r\nContent-Length: "
       "18\r\nConnection: keep-alive\r\n\r\n{\"message\":\"pong\"}",
       false},
      {"http11 close", "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, CLOSE\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nDate: <date>\r\nContent-Length: "
       "18\r\nConnection: close\r\n\r\n{\"message\":\"pong\"}",
       true},
  };
  // One server serves all the cases, but each gets its own client because some of them end with a
  // closed connection.
  server s("release");
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    client c(s.port);
    c.send(t.request);
    std::string got = c.read_response();
    EXPECT_EQ(mask_date(got), t.answer);
    // closed() returns as soon as the peer closes, so its limit can be generous; silent() takes
    // the full 200 ms when it passes. Both fail if extra bytes follow the answer.
    if (t.closes) EXPECT_TRUE(c.closed(1000ms));
    else EXPECT_TRUE(c.silent(200ms));
  }
}

TEST(Ping, SameBodyWhateverTheRequestCarries) {
  server s("release");
  client c(s.port);
  c.send("GET /ping?x=1 HTTP/1.1\r\nHost: x\r\nAccept: text/html\r\n\r\n");
  EXPECT_EQ(mask_date(c.read_response()), kPing11);
  // The server has to consume the 5 body bytes; left unread, "hello" would run into the next
  // request line and spoil the third answer.
  c.send("GET /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(mask_date(c.read_response()), kPing11);
  // %69 is the letter i, so the path decodes to /ping.
  c.send("GET /p%69ng HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(mask_date(c.read_response()), kPing11);
}

}  // namespace
