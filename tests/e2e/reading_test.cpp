// Reading requests over real sockets: the fixed refusals with their closing, the read budget,
// CR/LF after a POST, Expect, the server-wide OPTIONS answer and the HTTP/2 preface.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>

#include "harness.hpp"

namespace {

using namespace e2e;
using clock_type = std::chrono::steady_clock;

// The largest request head, in bytes, that is still served: a head of 1052672 bytes gets the ping
// answer, one of 1052673 bytes gets 431.
constexpr std::size_t kBudget = 1052672;

// Compared only with answers that have gone through mask_date, since the Date value changes from
// run to run.
const std::string& kPing11 = ping_answer;
const std::string& kNotFound = not_found_answer;

// Around the status and the body there are 73 fixed bytes. "400 Bad Request" as both gives 73 + 15
// + 15 = 103. A refusal has no Date and no Content-Length, so it is compared unmasked and its end
// is marked by the close.
std::string refusal(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
         std::string(body);
}
// The whole text stands in the status line and again in the body, so it counts twice: "400 Bad
// Request: missing required Host header" is 45 bytes and the answer 73 + 45 + 45 = 163.
std::string status_error(std::string_view code_reason, std::string_view text) {
  std::string s = std::string(code_reason) + ": " + std::string(text);
  return refusal(s, s);
}

// After the peer has shut its sending side: how long until it closes the socket, seen as the
// reset that a send to a closed socket gets.
ms time_until_reset(client& c, ms limit = 5000ms) {
  // While the peer's socket is still open the single bytes are accepted. Once it is closed, a byte
  // brings back a reset and a later send fails, so the result is up to about one 10 ms step late.
  // With no failure the result is at least the limit, which is why callers can test for less than
  // 5000.
  auto start = clock_type::now();
  while (clock_type::now() - start < limit) {
    // MSG_NOSIGNAL turns the expected failure into an error return; without it SIGPIPE would end
    // the test program.
    if (::send(c.fd(), "x", 1, MSG_NOSIGNAL) < 0) break;
    std::this_thread::sleep_for(10ms);
  }
  return std::chrono::duration_cast<ms>(clock_type::now() - start);
}

// A request head of exactly `size` bytes, padded in one header line.
std::string head_of_size(std::size_t size) {
  // The fixed parts take 36 + 4 bytes, so size must be at least 40 or the unsigned subtraction
  // wraps. For 1052672 the padding is 1052632 bytes.
  std::string start = "GET /ping HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'a') + end;
}

TEST(Reading, EachFixedAnswerWithItsLengthThenTheConnectionCloses) {
  struct tc {
    const char* name;
    std::string request;
    std::string answer;
    // The length of the whole answer, head and body, written out as a number so that it checks the
    // texts built by the helpers as well.
    std::size_t bytes;
  } cases[] = {
      {"bad request line", "GET  /ping HTTP/1.1\r\nHost: x\r\n\r\n", refusal("400 Bad Request", "400 Bad Request"), 103},
      {"transfer coding", "POST /ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       refusal("501 Not Implemented", "Unsupported transfer encoding"), 121},
      {"no host", "GET /ping HTTP/1.1\r\n\r\n", status_error("400 Bad Request", "missing required Host header"), 163},
      {"malformed host", "GET /ping HTTP/1.1\r\nHost: a b\r\n\r\n", status_error("400 Bad Request", "malformed Host header"),
       149},
      {"header name", "GET /ping HTTP/1.1\r\nHost: x\r\nFoo Bar: x\r\n\r\n",
       status_error("400 Bad Request", "invalid header name"), 145},
      {"version", "GET /ping HTTP/2.0\r\nHost: x\r\n\r\n",
       status_error("505 HTTP Version Not Supported", "unsupported protocol version"), 193},
  };
  server s("release");
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    // Each case needs its own connection, because the refusal ends it.
    client c(s.port);
    c.send(t.request);
    std::string got = c.read_all(2000ms);
    EXPECT_EQ(got, t.answer);
    EXPECT_EQ(got.size(), t.bytes);
  }
  EXPECT_EQ(s.proc.out(), "");  // refusals make no request log line
  EXPECT_EQ(s.proc.err(), "");
}

TEST(Reading, ExactBudgetIsServedOneByteMoreGets431AndTheHalfCloseAndWait) {
  server s("release");
  {
    client c(s.port);
    c.send(head_of_size(kBudget));
    EXPECT_EQ(mask_date(c.read_response(5000ms)), kPing11);
    // Silence here means neither a further answer nor an end of the stream: the connection stays
    // usable at the exact limit.
    EXPECT_TRUE(c.silent(100ms));
  }
  client c(s.port);
  c.send(head_of_size(kBudget + 1));
  // 143 is 73 fixed bytes plus the 35-byte status text twice. Reading just these leaves the end of
  // the stream to be checked, and timed, on its own.
  std::string answer = c.read_n(143, 5000ms);
  EXPECT_EQ(answer, refusal("431 Request Header Fields Too Large", "431 Request Header Fields Too Large"));
  EXPECT_TRUE(c.closed(1000ms));  // the end of the stream comes at once
  ms until = time_until_reset(c);
  EXPECT_GE(until.count(), 400);  // the socket is closed only after the wait
  EXPECT_LT(until.count(), 5000);
  std::printf("431: socket closed %lld ms after the end of the stream\n", static_cast<long long>(until.count()));
}

// The budget counts what is read from the socket for a request: bytes that came in the read
// that carried the request before it are not among them.
TEST(Reading, BytesReadAheadDoNotCountAgainstTheNextRequestsBudget) {
  const std::string get = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::size_t ahead = 4096 - get.size();  // the first read holds the GET and this much more
  struct tc {
    std::size_t size;  // of the pipelined request's head
    bool served;
  } cases[] = {
      {kBudget + 1, true},               // 4,065 of its bytes came with the GET
      {ahead + kBudget, true},           // exactly the budget read after its start
      {ahead + kBudget + 1, false},      // one byte more than the budget from the socket
  };
  server s("release");
  for (const auto& t : cases) {
    SCOPED_TRACE(t.size);
    std::string big = head_of_size(t.size);
    client c(s.port);
    c.send(get + big.substr(0, ahead));
    EXPECT_EQ(mask_date(c.read_response()), kPing11);
    c.send(big.substr(ahead));
    if (t.served) {
      EXPECT_EQ(mask_date(c.read_response(5000ms)), kPing11);
      EXPECT_TRUE(c.silent(100ms));
    } else {
      EXPECT_EQ(c.read_all(5000ms), refusal("431 Request Header Fields Too Large", "431 Request Header Fields Too Large"));
    }
  }
}

TEST(Reading, PartialRequestThenHalfCloseGetsBadRequest) {
  server s("release");
  client c(s.port);
  // The blank line that ends the head is missing. Only the half-close tells the server that it
  // will not come, and the other direction stays open for the answer.
  c.send("GET /ping HTTP/1.1\r\nHost: x\r\n");
  c.shutdown_write();
  EXPECT_EQ(c.read_all(2000ms), refusal("400 Bad Request", "400 Bad Request"));
}

TEST(Reading, CrLfIsSkippedAfterPostOnly) {
  server s("release");
  {
    client c(s.port);
    // The body is "ab" by its Content-Length, so the CR LF after it stands where the next request
    // line should begin.
    c.send("POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab\r\nGET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(mask_date(c.read_response()), kNotFound);
    EXPECT_EQ(mask_date(c.read_response()), kPing11);
    // Sent apart, after the answer: the skip waits for the bytes.
    c.send("POST /x HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(mask_date(c.read_response()), kNotFound);
    // Two CR LF pairs arrive in separate sends before the next request, so the skip must cover
    // more than one pair and must last across reads.
    c.send("\r\n");
    std::this_thread::sleep_for(50ms);
    c.send("\r\nGET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(mask_date(c.read_response()), kPing11);
  }
  client c(s.port);
  // The third CR LF in a row is the extra one. After a GET it is taken as a malformed request
  // line: the first request is answered, the second is never reached.
  c.send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n\r\nGET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(mask_date(c.read_response()), kPing11);
  EXPECT_EQ(c.read_all(2000ms), refusal("400 Bad Request", "400 Bad Request"));
}

TEST(Reading, ExpectOtherThanContinueGets417AndCloses) {
  server s("release");
  client c(s.port);
  c.send("GET /ping HTTP/1.1\r\nHost: x\r\nExpect: something-else\r\n\r\n");
  // Unlike the texts built by refusal, this answer has a Date and a Content-Length, hence the
  // masking.
  EXPECT_EQ(mask_date(c.read_all(2000ms)),
            "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
}

const std::string kOptions = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n";

TEST(Reading, ServerWideOptions) {
  server s("release");
  {
    SCOPED_TRACE("no body, then a body of 10 bytes on the same connection");
    client c(s.port);
    c.send("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(mask_date(c.read_response()), kOptions);
    // The body has to be consumed, or its digits would be read as the start of the next request
    // line. The requests that follow on this connection show that it was, for a counted body and
    // for a chunked one.
    c.send("OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789");
    EXPECT_EQ(mask_date(c.read_response()), kOptions);
    c.send("OPTIONS * HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    EXPECT_EQ(mask_date(c.read_response()), kOptions);
    c.send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(mask_date(c.read_response()), kPing11);
  }
  {
    SCOPED_TRACE("100-continue: the interim answer first, then the answer once the body is in");
    client c(s.port);
    c.send("OPTIONS * HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n");
    // The interim answer is 21 bytes of status line and two CR LF pairs, 25 in all, with no
    // headers.
    EXPECT_EQ(c.read_n(25), "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_TRUE(c.silent(100ms));
    c.send("0123456789");
    EXPECT_EQ(mask_date(c.read_response()), kOptions);
    EXPECT_TRUE(c.silent(100ms));
  }
  {
    SCOPED_TRACE("a body over 4096 bytes: Connection close and the half-close and wait");
    client c(s.port);
    c.send("OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'));
    EXPECT_EQ(mask_date(c.read_response()),
              "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n");
    EXPECT_TRUE(c.closed(1000ms));
    // Timing starts only after the client has seen the end of the stream, so it comes out a little
    // shorter than the server's own wait.
    EXPECT_GE(time_until_reset(c).count(), 300);
  }
  {
    SCOPED_TRACE("4096 bytes exactly are still dropped");
    client c(s.port);
    c.send("OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'b'));
    EXPECT_EQ(mask_date(c.read_response()), kOptions);
    // Still open after 4096 bytes, where the 5000-byte body above led to a close.
    EXPECT_TRUE(c.silent(100ms));
  }
  EXPECT_EQ(s.proc.out().find("OPTIONS"), std::string::npos);  // no request log line
}

TEST(Reading, Http2PrefaceGetsNotFoundWithCloseThenTheConnectionCloses) {
  server s("release");
  client c(s.port);
  c.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  // Reading to the end of the stream also shows that the "SM" part of the preface gets no second
  // answer.
  EXPECT_EQ(mask_date(c.read_all(2000ms)),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 18\r\nConnection: "
            "close\r\n\r\n404 page not found");
}

}  // namespace
