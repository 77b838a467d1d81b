// Response framing and connection reuse over real sockets: the service's answers byte for byte,
// with the connection kept or closed after each.
#include <gtest/gtest.h>

#include <ctime>

#include "harness.hpp"

namespace {

using namespace e2e;

// These are 18 bytes, the number given by Content-Length in the head below.
const std::string kPingBody = "{\"message\":\"pong\"}";
// Leaves out both the status line and the closing blank line, so that a case can choose the
// version and put a Connection line last. It must stay above kCases, which is built from it in
// order of definition.
const std::string kPingHead =
    "Content-Type: application/json; charset=utf-8\r\n"
    "Date: <date>\r\n"
    "Content-Length: 18\r\n";
const std::string kNotFoundHead =
    "Content-Type: text/plain\r\n"
    "Date: <date>\r\n"
    "Content-Length: 18\r\n";

// One request on a fresh connection and what must come back. The answer is shorter than bytes by
// 23, as the mask takes 6 characters and a real date 29. Set head for HEAD requests, whose answers
// end at the blank line.
struct answer_case {
  const char* name;
  std::string request;
  std::string answer;  // Date value masked
  std::size_t bytes;   // with the real Date value
  bool closes;
  bool head = false;
};

// HTTP/1.1 stays open unless a Connection header lists close; HTTP/1.0 closes unless it asks for
// keep-alive. Both words match in any letter case. An answer names the choice only when it departs
// from the version's default, which explains the sizes: 141 plain, 165 with the 24-byte keep-alive
// line, 160 with the 19-byte close line.
const answer_case kCases[] = {
    {"GET /ping HTTP/1.1", "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n",
     "HTTP/1.1 200 OK\r\n" + kPingHead + "\r\n" + kPingBody, 141, false},
    {"GET /ping HTTP/1.0", "GET /ping HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n" + kPingHead + "\r\n" + kPingBody, 141,
     true},
    {"GET /ping HTTP/1.0 keep-alive", "GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
     "HTTP/1.0 200 OK\r\n" + kPingHead + "Connection: keep-alive\r\n\r\n" + kPingBody, 165, false},
    {"GET /ping HTTP/1.0 Keep-Alive in capitals", "GET /ping HTTP/1.0\r\nConnection: KEEP-ALIVE\r\n\r\n",
     "HTTP/1.0 200 OK\r\n" + kPingHead + "Connection: keep-alive\r\n\r\n" + kPingBody, 165, false},
    {"GET /ping HTTP/1.1 close", "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
     "HTTP/1.1 200 OK\r\n" + kPingHead + "Connection: close\r\n\r\n" + kPingBody, 160, true},
    {"GET /ping HTTP/1.1 Close in a list", "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: te, Close\r\n\r\n",
     "HTTP/1.1 200 OK\r\n" + kPingHead + "Connection: close\r\n\r\n" + kPingBody, 160, true},
    {"GET /ping HTTP/1.1 close in a second line",
     "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: te\r\nConnection: CLOSE\r\n\r\n",
     "HTTP/1.1 200 OK\r\n" + kPingHead + "Connection: close\r\n\r\n" + kPingBody, 160, true},
    {"GET /ping HTTP/1.2 answered as 1.1", "GET /ping HTTP/1.2\r\nHost: x\r\n\r\n",
     "HTTP/1.1 200 OK\r\n" + kPingHead + "\r\n" + kPingBody, 141, false},
    {"GET /foo", "GET /foo HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found\r\n" + kNotFoundHead + "\r\n" +
     "404 page not found", 127, false},
    {"GET /foo HTTP/1.0", "GET /foo HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found\r\n" + kNotFoundHead + "\r\n" +
     "404 page not found", 127, true},
    {"HEAD /ping", "HEAD /ping HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found\r\n" + kNotFoundHead + "\r\n",
     109, false, true},
    {"HEAD /ping HTTP/1.0 keep-alive", "HEAD /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
     "HTTP/1.0 404 Not Found\r\n" + kNotFoundHead + "Connection: keep-alive\r\n\r\n", 133, false, true},
    {"HEAD /ping HTTP/1.0", "HEAD /ping HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found\r\n" + kNotFoundHead + "\r\n",
     109, true, true},
};

TEST(Framing, AnswersByteForByteWithTheConnectionKeptOrClosed) {
  server s("release");
  for (const auto& t : kCases) {
    SCOPED_TRACE(t.name);
    // A new connection for each case, since some of them end with the server closing it.
    client c(s.port);
    c.send(t.request);
    std::string got = c.read_response(3000ms, t.head);
    EXPECT_EQ(got.size(), t.bytes);
    EXPECT_EQ(mask_date(got), t.answer);
    if (t.closes) {
      // Closing is checked apart from the bytes, because a plain HTTP/1.0 answer closes without
      // saying so in a header.
      EXPECT_TRUE(c.closed(2000ms));
    } else {
      // Still open: the same connection answers the next request.
      EXPECT_TRUE(c.silent(100ms));
      // This request also shows that the first one was consumed exactly: leftover bytes would
      // spoil the next answer.
      c.send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(mask_date(c.read_response()), "HTTP/1.1 200 OK\r\n" + kPingHead + "\r\n" + kPingBody);
    }
  }
}

// Five requests go out in one send but only four answers come back. The fourth asks for close, so
// the fifth is dropped unanswered, and read_all can collect everything up to the end of the
// stream.
TEST(Framing, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  server s("release");
  client c(s.port);
  c.send(
      "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"
      "HEAD /ping HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /foo HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
      "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string all = mask_date(c.read_all(3000ms));
  EXPECT_EQ(all, "HTTP/1.1 200 OK\r\n" + kPingHead + "\r\n" + kPingBody +                          //
                     "HTTP/1.1 404 Not Found\r\n" + kNotFoundHead + "\r\n" +                       //
                     "HTTP/1.1 404 Not Found\r\n" + kNotFoundHead + "\r\n404 page not found" +     //
                     "HTTP/1.1 200 OK\r\n" + kPingHead + "Connection: close\r\n\r\n" + kPingBody);  // then closed
}

TEST(Framing, DateIsCurrentImfFixdate) {
  server s("release");
  client c(s.port);
  c.send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = c.read_response();
  auto p = got.find("\r\nDate: ");
  ASSERT_NE(p, std::string::npos);
  // The 8 skips the line break and "Date: ", and 29 is the fixed length of this date format.
  std::string date = got.substr(p + 8, 29);
  // Taken when the answer was made: at most a few seconds before now on a loaded machine.
  std::time_t now = std::time(nullptr);
  bool found = false;
  // Formats each second from 30 seconds ago up to now and compares text, so no date has to be
  // parsed. A wrong weekday or a missing leading zero fails as well, and so does a date in the
  // future.
  for (std::time_t t = now - 30; t <= now && !found; ++t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char want[64];
    std::strftime(want, sizeof want, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    found = date == want;
  }
  EXPECT_TRUE(found) << date;
}

TEST(Framing, WarmResponseAnswersWithoutAllocating) {
  process p(fixture_binary("framing_alloc"), {});
  // Waiting for the exit first means the output is complete when it is compared.
  ASSERT_EQ(p.wait_exit(10000ms), 0);
  // The fixture prints one count for each kind of response, and every one must be zero.
  EXPECT_EQ(p.out(), "ping 0\nkeep-alive 0\nhead 0\nchunked 0\n");
}

}  // namespace
