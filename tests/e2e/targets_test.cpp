// Requests whose target is not in origin form: absolute form through the redirect and the log
// line, and the authority form of CONNECT.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace {

using namespace e2e;

// The part of the request log line after the client address ("| GET      \"/ping\"\n").
bool logged(process& p, const std::string& tail) { return p.wait_out("127.0.0.1 " + tail); }

// Each target ends in a slash, so it gets a 301 to the path without it. The Location takes its
// host from the target, not from the differing Host header, with the scheme in lower case and
// user:pw dropped. The /api prefix is joined with its own slash, giving /api//ping.
TEST(Targets, AbsoluteFormRedirectKeepsSchemeHostAndQuery) {
  struct tc {
    std::string request;
    std::string location;
    std::string notice;
  } cases[] = {
      {"GET http://127.0.0.1:8080/ping/?a=1 HTTP/1.1\r\nHost: other\r\n\r\n", "http://127.0.0.1:8080/ping?a=1",
       "redirecting request 301: /ping --> http://127.0.0.1:8080/ping?a=1\n"},
      {"GET HTTP://127.0.0.1:8080/ping/?a=1 HTTP/1.1\r\nHost: x\r\nX-Forwarded-Prefix: /api\r\n\r\n",
       "http://127.0.0.1:8080/api//ping?a=1", "redirecting request 301: /api//ping --> http://127.0.0.1:8080/api//ping?a=1\n"},
      {"GET http://user:pw@example.com/ping/ HTTP/1.1\r\nHost: x\r\n\r\n", "http://example.com/ping",
       "redirecting request 301: /ping --> http://example.com/ping\n"},
  };
  server s("debug");
  for (const auto& t : cases) {
    SCOPED_TRACE(t.request);
    client c(s.port);
    c.send(t.request);
    // The expected length comes from this body, so a changed location needs no second edit.
    std::string body = "<a href=\"" + t.location + "\">Moved Permanently</a>.\n\n";
    EXPECT_EQ(mask_date(c.read_response()),
              "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: " + t.location +
                  "\r\nDate: <date>\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_TRUE(s.proc.wait_out("[pong-debug] " + t.notice));
  }
  // Checked once after the loop, so it covers all three requests. The closing bracket and space in
  // the pattern keep it from matching the "[pong-debug] " notices.
  EXPECT_EQ(s.proc.out().find("[pong] "), std::string::npos);  // a redirect writes no log line
}

TEST(Targets, AbsoluteFormAndConnectAreRoutedAndLoggedByPath) {
  server s("release");
  client c(s.port);
  // %69 is the letter i, so the route is found by the decoded path /ping, while the query is
  // logged as sent, with %20 left encoded.
  c.send("GET http://example.com/p%69ng?x=%20y HTTP/1.1\r\nHost: example.com\r\n\r\n");
  std::string ping = c.read_response();
  EXPECT_NE(ping.find("\r\n\r\n{\"message\":\"pong\"}"), std::string::npos) << ping;
  EXPECT_TRUE(logged(s.proc, "| GET      \"/ping?x=%20y\"\n"));

  // Sent on the same connection, so the GET must have left it open. An authority target has no
  // path, hence the 404 and the empty quoted path in the log line.
  c.send("CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n\r\n");
  EXPECT_EQ(mask_date(c.read_response()),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 18\r\n\r\n"
            "404 page not found");
  EXPECT_TRUE(logged(s.proc, "| CONNECT  \"\"\n"));
}

}  // namespace
