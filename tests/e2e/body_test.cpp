// Request bodies that no handler reads, over real sockets: dropped before the answer and kept,
// too large to drop (Connection: close, the half-close and wait), chunked, "100-continue".
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "harness.hpp"

namespace {

using namespace e2e;
using clock_type = std::chrono::steady_clock;

const std::string& kPing11 = ping_answer;
const std::string kPing11Close =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nDate: <date>\r\nContent-Length: "
    "18\r\nConnection: close\r\n\r\n{\"message\":\"pong\"}";
const std::string& kNotFound = not_found_answer;
const std::string kNotFoundClose =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 18\r\nConnection: "
    "close\r\n\r\n404 page not found";

// A chunked body of `total` bytes in chunks of at most `chunk` bytes, with its terminator.
std::string chunked(std::size_t total, std::size_t chunk) {
  std::string out;
  char size[32];
  while (total > 0) {
    std::size_t n = std::min(total, chunk);
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size;
    out += std::string(n, 'c');
    out += "\r\n";
    total -= n;
  }
  return out + "0\r\n\r\n";
}

// True when the peer has closed its socket (not only its sending side) within `limit`: a send
// then meets the reset.
bool fully_closed(client& c, ms limit) {
  auto start = clock_type::now();
  while (clock_type::now() - start < limit) {
    if (::send(c.fd(), "x", 1, MSG_NOSIGNAL) < 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(UnreadBody, DroppedWithinTheAllowanceAndTheConnectionKept) {
  struct tc {
    const char* name;
    std::string request;
  } cases[] = {
      {"10 bytes", "POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789"},
      {"262,143 bytes", "POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 262143\r\n\r\n" + std::string(262143, 'a')},
      {"small chunked", "POST /ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(1000, 300)},
      {"chunked 262,144", "POST /ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(262144, 10000)},
      {"behind a head of 20,000 bytes",
       "POST /ping HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(20000, 'p') + "\r\nContent-Length: 10\r\n\r\n0123456789"},
      {"chunked with trailer", "POST /ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n"},
  };
  server s("release");
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    client c(s.port);
    // Head and body in one send, and the next request behind them: the drain must stop at the
    // body's end.
    c.send(t.request + "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(mask_date(c.read_response(5000ms)), kNotFound);
    EXPECT_EQ(mask_date(c.read_response(5000ms)), kPing11);
    EXPECT_TRUE(c.silent(100ms));
  }
}

TEST(UnreadBody, SlowBodyIsWaitedForBeforeTheAnswer) {
  server s("release");
  client c(s.port);
  c.send("GET /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n01234");
  EXPECT_TRUE(c.silent(200ms));  // the answer waits for the rest of the body
  c.send("56789");
  EXPECT_EQ(mask_date(c.read_response()), kPing11);
  EXPECT_TRUE(c.silent(100ms));
}

TEST(UnreadBody, BodyAfterAHeadThatFillsTheReadBufferExactly) {
  server s("release");
  client c(s.port);
  std::string start = "POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\nX-Pad: ";
  std::string head = start + std::string(4096 - start.size() - 4, 'p') + "\r\n\r\n";
  ASSERT_EQ(head.size(), 4096u);
  c.send(head);
  EXPECT_TRUE(c.silent(100ms));
  c.send(std::string(5000, 'b') + "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(mask_date(c.read_response()), kNotFound);
  EXPECT_EQ(mask_date(c.read_response()), kPing11);
}

TEST(UnreadBody, TooLargeClosesWithConnectionCloseAndTheHalfCloseAndWait) {
  struct tc {
    const char* name;
    std::string request;
  } cases[] = {
      // Not read before the answer; after it, a remainder of at most 262,144 bytes is still
      // read and dropped as it comes, a longer one is left.
      {"declared 262,144", "POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 262144\r\n\r\n" + std::string(262144, 'a')},
      {"declared 262,145, nothing sent", "POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 262145\r\n\r\n"},
      {"declared 10 MB", "POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\nabc"},
      {"chunked 262,145", "POST /ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(262145, 10000)},
      {"chunked 300,000", "POST /ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(300000, 4000)},
  };
  server s("release");
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    client c(s.port);
    c.send(t.request);
    EXPECT_EQ(mask_date(c.read_response(5000ms)), kNotFoundClose);
    EXPECT_TRUE(c.closed(1000ms));
    auto start = clock_type::now();
    EXPECT_TRUE(fully_closed(c, 5000ms));
    EXPECT_GE(clock_type::now() - start, 300ms);
  }
}

TEST(UnreadBody, MalformedOrCutChunkedBodyGetsTheAnswerThenCloses) {
  server s("release");
  {
    client c(s.port);
    c.send("POST /ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n");
    EXPECT_EQ(mask_date(c.read_all(2000ms)), kNotFoundClose);
  }
  client c(s.port);
  c.send("POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  c.shutdown_write();
  EXPECT_EQ(mask_date(c.read_all(2000ms)), kNotFoundClose);
}

TEST(UnreadBody, ContinueWithABodyNeverGetsTheInterimAnswerAndCloses) {
  server s("release");
  {
    SCOPED_TRACE("within the allowance: the body is still read as it comes, then the close");
    client c(s.port);
    c.send("GET /ping HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n");
    EXPECT_EQ(mask_date(c.read_response()), kPing11Close);
    EXPECT_TRUE(c.silent(200ms));  // waiting for the body
    c.send("0123456789");
    EXPECT_TRUE(c.closed(2000ms));
  }
  {
    SCOPED_TRACE("over the allowance: closed at once");
    client c(s.port);
    c.send("GET /ping HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 300000\r\n\r\n");
    EXPECT_EQ(mask_date(c.read_response()), kPing11Close);
    EXPECT_TRUE(c.closed(1000ms));
    EXPECT_TRUE(fully_closed(c, 300ms));  // no wait after the end of the stream
  }
  {
    SCOPED_TRACE("HTTP/1.0: no interim answer permitted, the body is dropped like any other");
    client c(s.port);
    c.send("GET /ping HTTP/1.0\r\nConnection: keep-alive\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(mask_date(c.read_response()),
              "HTTP/1.0 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nDate: <date>\r\nContent-Length: "
              "18\r\nConnection: keep-alive\r\n\r\n{\"message\":\"pong\"}");
    EXPECT_TRUE(c.silent(100ms));
  }
}

TEST(UnreadBody, CloseRequestWithADeclaredBodyIsAnsweredWithoutReadingIt) {
  server s("release");
  client c(s.port);
  c.send("POST /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 100\r\n\r\n");
  EXPECT_EQ(mask_date(c.read_all(2000ms)), kNotFoundClose);
}

}  // namespace
