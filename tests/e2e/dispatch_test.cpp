// Dispatch over real sockets: the not-found answer and the trailing-slash redirect, byte for byte,
// with the redirect notices of "debug" mode on standard output.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

using namespace e2e;

// The whole not-found answer with its Date value masked. With a real date it is 127 bytes: the 109
// bytes of the head below and 18 of body.
const std::string& kNotFound = not_found_answer;

// The same answer as a HEAD request gets it. Content-Length stays at 18, the size of the body that
// GET would receive, although no body follows the blank line.
const std::string kNotFoundHead =
    "HTTP/1.1 404 Not Found\r\n"
    "Content-Type: text/plain\r\n"
    "Date: <date>\r\n"
    "Content-Length: 18\r\n"
    "\r\n";

const std::string& kPing = ping_answer;

// With a real 29-byte date this is 188 bytes: 148 of head and a 40-byte body, the two final
// newlines included. The masked text is 23 bytes shorter, so sizes have to be checked before
// masking.
const std::string kRedirectPing =
    "HTTP/1.1 301 Moved Permanently\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Location: /ping\r\n"
    "Date: <date>\r\n"
    "Content-Length: 40\r\n"
    "\r\n"
    "<a href=\"/ping\">Moved Permanently</a>.\n\n";

// Builds the expected redirect with its date masked. The target is passed twice because the header
// and the body escape it differently: for the query a=1&b=2 the Location keeps the bare ampersand
// while the link has &amp;. Content-Length is counted from the escaped link, so that case gives 35
// + 17 = 52.
std::string redirect_301(const std::string& location, const std::string& link) {
  std::string body = "<a href=\"" + link + "\">Moved Permanently</a>.\n\n";
  return "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: " + location +
         "\r\nDate: <date>\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Each line in more_headers must bring its own CRLF, since only the blank line that ends the head
// is added after it.
std::string get(const std::string& target, const std::string& more_headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + more_headers + "\r\n";
}

// The lines of `out` that begin with `start`, in order.
std::vector<std::string> lines_starting(const std::string& out, const std::string& start) {
  std::vector<std::string> found;
  std::istringstream in(out);
  // getline drops the newline, so the results compare equal to strings without one. The search
  // with position 0 can match only at the start of a line, which makes it a prefix test.
  for (std::string line; std::getline(in, line);)
    if (line.rfind(start, 0) == 0) found.push_back(line);
  return found;
}

TEST(NotFound, AnswerIs127BytesAndTheConnectionStaysOpen) {
  server s("release");
  client c(s.port);
  c.send(get("/foo"));
  std::string got = c.read_response();
  // The size is taken from the raw answer, because masking shortens the date.
  EXPECT_EQ(got.size(), 127u);
  EXPECT_EQ(mask_date(got), kNotFound);
  c.send(get("/ping"));
  EXPECT_EQ(mask_date(c.read_response()), kPing);
}

TEST(NotFound, HeadPingIs109BytesWithoutBody) {
  server s("release");
  client c(s.port);
  c.send("HEAD /ping HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // The true marks an answer to HEAD: the announced 18 bytes do not come, so the reader must stop
  // at the blank line.
  std::string got = c.read_response(3000ms, true);
  EXPECT_EQ(got.size(), 109u);
  EXPECT_EQ(mask_date(got), kNotFoundHead);
  // Nothing follows the head: the next answer starts cleanly.
  c.send(get("/ping"));
  EXPECT_EQ(mask_date(c.read_response()), kPing);
}

// All these requests share one connection, so each also shows that the previous not-found answer
// left it usable. A single final slash redirects only for GET: POST /ping/ is not found, and so is
// /ping//, where one slash too many remains.
TEST(NotFound, EveryOtherMethodAndEveryNearMiss) {
  const std::string requests[] = {
      // Only GET has routes; the method compares byte for byte; no Allow header.
      "POST /ping HTTP/1.1\r\nHost: h\r\n\r\n",
      "PUT /ping HTTP/1.1\r\nHost: h\r\n\r\n",
      "DELETE /ping HTTP/1.1\r\nHost: h\r\n\r\n",
      "PATCH /ping HTTP/1.1\r\nHost: h\r\n\r\n",
      "OPTIONS /ping HTTP/1.1\r\nHost: h\r\n\r\n",
      "get /ping HTTP/1.1\r\nHost: h\r\n\r\n",
      "POST /ping/ HTTP/1.1\r\nHost: h\r\n\r\n",
      // The lookup path is used as decoded, never cleaned or case-folded.
      get("/"),
      get("/PING"),
      get("/Ping"),
      get("/pin"),
      get("/pingx"),
      get("/ping/x"),
      get("//ping"),
      get("/ping//"),
      get("/./ping"),
      get("/a/../ping"),
      get("/ping%2F%2F"),
      get("/foo"),
      get("*"),
  };
  server s("release");
  client c(s.port);
  for (const auto& r : requests) {
    SCOPED_TRACE(r);
    c.send(r);
    EXPECT_EQ(mask_date(c.read_response()), kNotFound);
  }
  // Kept out of the table because its answer has no body and must be read as a HEAD answer. The
  // final slash brings no redirect here either.
  c.send("HEAD /ping/ HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(mask_date(c.read_response(3000ms, true)), kNotFoundHead);
}

TEST(Redirect, PingWithFinalSlashIs188Bytes) {
  server s("release");
  client c(s.port);
  // An escaped slash counts like a plain one, in either hex case, because the path is decoded
  // before it is matched.
  for (const char* target : {"/ping/", "/ping%2F", "/ping%2f"}) {
    SCOPED_TRACE(target);
    c.send(get(target));
    std::string got = c.read_response();
    EXPECT_EQ(got.size(), 188u);
    EXPECT_EQ(mask_date(got), kRedirectPing);
  }
  // The prefix adds four bytes to the link, hence a Content-Length of 44 instead of 40.
  c.send(get("/ping/", "X-Forwarded-Prefix: /api\r\n"));
  EXPECT_EQ(mask_date(c.read_response()),
            "HTTP/1.1 301 Moved Permanently\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Location: /api/ping\r\n"
            "Date: <date>\r\n"
            "Content-Length: 44\r\n"
            "\r\n"
            "<a href=\"/api/ping\">Moved Permanently</a>.\n\n");
  // The connection stays open after a redirect.
  c.send(get("/ping"));
  EXPECT_EQ(mask_date(c.read_response()), kPing);
  // "release" mode prints no notice.
  EXPECT_FALSE(s.proc.wait_out("redirecting", 300ms));
}

TEST(Redirect, LocationBodyAndNoticeForQueriesAndPrefixes) {
  // Location is the header value, link the HTML-escaped text in the body, and notice the part
  // printed after "301: ". The notice keeps the joined path as it was before the final cleaning:
  // prefix /api gives /api//ping there but /api/ping in the Location. A prefix is cleaned before
  // its odd characters are dropped: /a/../b becomes /b, whereas losing the dots first would leave
  // /a/b. When the header is repeated, the first one counts.
  struct tc {
    std::string target, headers, location, link, notice;
  } cases[] = {
      {"/ping/", "", "/ping", "/ping", "/ping --> /ping"},
      {"/ping/?a=1&b=2", "", "/ping?a=1&b=2", "/ping?a=1&amp;b=2", "/ping --> /ping?a=1&b=2"},
      {"/ping/?", "", "/ping?", "/ping?", "/ping --> /ping?"},
      {"/ping/??", "", "/ping??", "/ping??", "/ping --> /ping??"},
      {"/ping/?q=\xc3\xa9", "", "/ping?q=%c3%a9", "/ping?q=\xc3\xa9", "/ping --> /ping?q=\xc3\xa9"},
      {"/ping/?x=%2F/../&'<>\"", "", "/ping?x=%2F/../&'<>\"", "/ping?x=%2F/../&amp;&#39;&lt;&gt;&#34;",
       "/ping --> /ping?x=%2F/../&'<>\""},
      {"/ping/", "X-Forwarded-Prefix: /api\r\n", "/api/ping", "/api/ping", "/api//ping --> /api//ping"},
      {"/ping/", "X-Forwarded-Prefix: /api/\r\n", "/api/ping", "/api/ping", "/api//ping --> /api//ping"},
      {"/ping/?a=1", "x-forwarded-prefix: /api\r\n", "/api/ping?a=1", "/api/ping?a=1", "/api//ping --> /api//ping?a=1"},
      {"/ping/", "X-Forwarded-Prefix: /a b/c.d\r\n", "/ab/cd/ping", "/ab/cd/ping", "/ab/cd//ping --> /ab/cd//ping"},
      {"/ping/", "X-Forwarded-Prefix: /a/../b\r\n", "/b/ping", "/b/ping", "/b//ping --> /b//ping"},
      {"/ping/", "X-Forwarded-Prefix: //x\r\n", "/x/ping", "/x/ping", "/x//ping --> /x//ping"},
      {"/ping/", "X-Forwarded-Prefix:\r\n", "/ping", "/ping", "/ping --> /ping"},
      {"/ping/", "X-Forwarded-Prefix: .\r\n", "/ping", "/ping", "/ping --> /ping"},
      {"/ping/", "X-Forwarded-Prefix: /\r\n", "/ping", "/ping", "///ping --> ///ping"},
      {"/ping/", "X-Forwarded-Prefix: ..\r\n", "/ping", "/ping", "//ping --> //ping"},
      {"/ping/", "X-Forwarded-Prefix: %\r\n", "/ping", "/ping", "//ping --> //ping"},
      {"/ping/", "X-Forwarded-Prefix: /\xc3\xa9/\r\n", "/ping", "/ping", "///ping --> ///ping"},
      {"/ping/", "X-Forwarded-Prefix: /a\r\nX-Forwarded-Prefix: /b\r\n", "/a/ping", "/a/ping", "/a//ping --> /a//ping"},
      {"/ping%2F", "X-Forwarded-Prefix: /api\r\n", "/api/ping", "/api/ping", "/api//ping --> /api//ping"},
      // A prefix that is not rooted: the notice shows the relative path, the Location counts from the root.
      {"/ping/", "X-Forwarded-Prefix: api\r\n", "/api/ping", "/api/ping", "api//ping --> api//ping"},
  };
  // The notices appear only in debug mode, so this test cannot use a release server.
  server s("debug");
  client c(s.port);
  std::vector<std::string> want_notices;
  for (const auto& t : cases) {
    SCOPED_TRACE(t.target + " " + t.headers);
    c.send(get(t.target, t.headers));
    EXPECT_EQ(mask_date(c.read_response()), redirect_301(t.location, t.link));
    want_notices.push_back("[pong-debug] redirecting request 301: " + t.notice);
  }
  // Output arrives through a separate channel from the answers, so it may lag behind them. The
  // last case's notice differs from all the earlier ones, and requests on one connection are
  // served in order, so once it is seen the others are there too.
  ASSERT_TRUE(s.proc.wait_out(want_notices.back() + "\n"));
  // Comparing the whole list also catches a missing, repeated or misplaced notice.
  EXPECT_EQ(lines_starting(s.proc.out(), "[pong-debug] redirecting "), want_notices);
}

}  // namespace
