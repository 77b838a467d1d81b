// The request head parser and the server checks: tables of accepted and refused heads, the
// header block rules, body framing, the close flag, and the incremental contract (early
// failure, no reads past the end, the same result however the bytes arrive).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "server/parser.hpp"

namespace {

using namespace std::string_literals;
using server::check_request;
using server::fixed_answer;
using server::parse_request;
using server::parse_status;

const char* name(parse_status s) {
  switch (s) {
    case parse_status::ok: return "ok";
    case parse_status::incomplete: return "incomplete";
    case parse_status::bad_request: return "bad_request";
    case parse_status::bad_coding: return "bad_coding";
  }
  return "?";
}

const char* name(fixed_answer a) {
  switch (a) {
    case fixed_answer::none: return "none";
    case fixed_answer::header_too_large: return "header_too_large";
    case fixed_answer::bad_request: return "bad_request";
    case fixed_answer::bad_coding: return "bad_coding";
    case fixed_answer::missing_host: return "missing_host";
    case fixed_answer::malformed_host: return "malformed_host";
    case fixed_answer::invalid_header_name: return "invalid_header_name";
    case fixed_answer::bad_version: return "bad_version";
  }
  return "?";
}

// A head parsed from a heap copy of exactly its size, so a read past the end shows under ASan.
struct parsed {
  std::unique_ptr<char[]> buf;
  std::size_t len = 0;
  server::request req;
  server::parse_result res{parse_status::incomplete};
};

std::unique_ptr<parsed> parse(std::string_view raw) {
  auto p = std::make_unique<parsed>();
  p->len = raw.size();
  p->buf.reset(new char[raw.size() + 1]);  // +1 so a zero-length head still has a pointer
  std::memcpy(p->buf.get(), raw.data(), raw.size());
  p->res = parse_request(p->buf.get(), p->len, p->req);
  return p;
}

// Everything the parser fills, as text, so two parses compare in one assertion.
std::string dump(const server::request& r) {
  std::string s;
  auto add = [&](std::string_view k, std::string_view v) {
    s += k;
    s += '=';
    s += v;
    s += '\n';
  };
  add("method", r.method);
  add("target", r.target);
  add("proto", r.proto);
  add("version", std::to_string(r.major) + "." + std::to_string(r.minor));
  add("scheme", r.uri.scheme);
  add("uri.host", r.uri.host);
  add("path", r.uri.path);
  add("raw_path", r.uri.raw_path);
  add("query", r.uri.has_query ? "?" + std::string(r.uri.raw_query) : "-");
  add("opaque", r.uri.opaque);
  for (const auto& h : r.headers) add("header " + std::string(h.name), h.value);
  add("host", r.host);
  add("has_host", r.has_host ? "1" : "0");
  add("host_header", r.host_header);
  add("header_lines", std::to_string(r.header_lines));
  add("length", std::to_string(r.content_length));
  add("chunked", r.chunked ? "1" : "0");
  for (const auto& t : r.trailers) add("trailer", t);
  add("close", r.close ? "1" : "0");
  add("close_request", r.close_request ? "1" : "0");
  add("http10_keep_alive", r.http10_keep_alive ? "1" : "0");
  return s;
}

std::vector<std::pair<std::string, std::string>> headers_of(const server::request& r) {
  std::vector<std::pair<std::string, std::string>> v;
  for (const auto& h : r.headers) v.emplace_back(h.name, h.value);
  return v;
}
using header_list = std::vector<std::pair<std::string, std::string>>;

// ---- Request line and target ---------------------------------------------------------------

struct line_case {
  std::string line;  // the request line without its line end
  std::string method, proto;
  int major, minor;
  std::string scheme, host, path, query;  // query "-" when the target held no "?"
  std::string opaque = "";
};

TEST(ParserRequestLine, AcceptedForms) {
  const std::vector<line_case> cases = {
      {"GET /ping HTTP/1.1", "GET", "HTTP/1.1", 1, 1, "", "", "/ping", "-"},
      {"GET /ping HTTP/1.0", "GET", "HTTP/1.0", 1, 0, "", "", "/ping", "-"},
      {"GET /ping HTTP/1.2", "GET", "HTTP/1.2", 1, 2, "", "", "/ping", "-"},
      {"GET /ping HTTP/2.0", "GET", "HTTP/2.0", 2, 0, "", "", "/ping", "-"},
      {"GET /ping HTTP/0.9", "GET", "HTTP/0.9", 0, 9, "", "", "/ping", "-"},
      {"get /ping HTTP/1.1", "get", "HTTP/1.1", 1, 1, "", "", "/ping", "-"},
      {"M-S.E_A*R~C!H'|^`#$%&+ / HTTP/1.1", "M-S.E_A*R~C!H'|^`#$%&+", "HTTP/1.1", 1, 1, "", "", "/", "-"},
      {"GET /a%20b%2Fc?x=%zz&y HTTP/1.1", "GET", "HTTP/1.1", 1, 1, "", "", "/a b/c", "x=%zz&y"},
      {"GET /p? HTTP/1.1", "GET", "HTTP/1.1", 1, 1, "", "", "/p", ""},
      {"GET /a?b?c HTTP/1.1", "GET", "HTTP/1.1", 1, 1, "", "", "/a", "b?c"},
      {"GET /a#b HTTP/1.1", "GET", "HTTP/1.1", 1, 1, "", "", "/a#b", "-"},
      {"GET /caf\xC3\xA9 HTTP/1.1", "GET", "HTTP/1.1", 1, 1, "", "", "/caf\xC3\xA9", "-"},
      {"GET //x/y HTTP/1.1", "GET", "HTTP/1.1", 1, 1, "", "", "//x/y", "-"},
      {"GET * HTTP/1.1", "GET", "HTTP/1.1", 1, 1, "", "", "*", "-"},
      {"DELETE * HTTP/1.1", "DELETE", "HTTP/1.1", 1, 1, "", "", "*", "-"},
      {"OPTIONS * HTTP/1.1", "OPTIONS", "HTTP/1.1", 1, 1, "", "", "*", "-"},
      {"GET http://example.com/ping?q HTTP/1.1", "GET", "HTTP/1.1", 1, 1, "http", "example.com", "/ping", "q"},
      {"GET HTTP://Example.COM:8080/p HTTP/1.1", "GET", "HTTP/1.1", 1, 1, "http", "Example.COM:8080", "/p", "-"},
      {"GET a+b-c.d://h/ HTTP/1.1", "GET", "HTTP/1.1", 1, 1, "a+b-c.d", "h", "/", "-"},
      {"GET http://user:pw%20x@example.com/p HTTP/1.1", "GET", "HTTP/1.1", 1, 1, "http", "example.com", "/p", "-"},
      {"GET http://example.com HTTP/1.1", "GET", "HTTP/1.1", 1, 1, "http", "example.com", "", "-"},
      {"GET http://example.com?x HTTP/1.1", "GET", "HTTP/1.1", 1, 1, "http", "example.com", "", "x"},
      {"GET http:///p HTTP/1.1", "GET", "HTTP/1.1", 1, 1, "http", "", "/p", "-"},
      {"GET http:/p HTTP/1.1", "GET", "HTTP/1.1", 1, 1, "http", "", "/p", "-"},
      {"GET http://host:/ HTTP/1.1", "GET", "HTTP/1.1", 1, 1, "http", "host:", "/", "-"},
      {"GET http://[::1]:80/ HTTP/1.1", "GET", "HTTP/1.1", 1, 1, "http", "[::1]:80", "/", "-"},
      {"GET http://[fe80::1%25eth0]/ HTTP/1.1", "GET", "HTTP/1.1", 1, 1, "http", "[fe80::1%eth0]", "/", "-"},
      {"GET http://h%C3%A9/ HTTP/1.1", "GET", "HTTP/1.1", 1, 1, "http", "h\xC3\xA9", "/", "-"},
      {"GET http://a%25b/ HTTP/1.1", "GET", "HTTP/1.1", 1, 1, "http", "a%b", "/", "-"},
      {"GET http://x/a%41 HTTP/1.1", "GET", "HTTP/1.1", 1, 1, "http", "x", "/aA", "-"},
      {"GET mailto:a@b HTTP/1.1", "GET", "HTTP/1.1", 1, 1, "mailto", "", "", "-", "a@b"},
      {"GET urn:x%zz?y HTTP/1.1", "GET", "HTTP/1.1", 1, 1, "urn", "", "", "y", "x%zz"},
      {"GET http: HTTP/1.1", "GET", "HTTP/1.1", 1, 1, "http", "", "", "-", ""},
      {"CONNECT example.com:443 HTTP/1.1", "CONNECT", "HTTP/1.1", 1, 1, "", "example.com:443", "", "-"},
      {"CONNECT u@example.com:443 HTTP/1.1", "CONNECT", "HTTP/1.1", 1, 1, "", "example.com:443", "", "-"},
      {"CONNECT [::1]:443 HTTP/1.1", "CONNECT", "HTTP/1.1", 1, 1, "", "[::1]:443", "", "-"},
      {"CONNECT * HTTP/1.1", "CONNECT", "HTTP/1.1", 1, 1, "", "*", "", "-"},
      {"CONNECT /tunnel?x HTTP/1.1", "CONNECT", "HTTP/1.1", 1, 1, "", "", "/tunnel", "x"},
      {"connect example.com HTTP/1.1", "connect", "HTTP/1.1", 1, 1, "", "", "", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto p = parse(c.line + "\r\nHost: h\r\n\r\n");
    if (c.method == "connect") {
      // Only "CONNECT" takes the authority form; other letter cases need a path.
      EXPECT_EQ(p->res.status, parse_status::bad_request);
      continue;
    }
    ASSERT_EQ(p->res.status, parse_status::ok) << name(p->res.status);
    const auto& r = p->req;
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.line.substr(c.method.size() + 1, c.line.size() - c.method.size() - c.proto.size() - 2));
    EXPECT_EQ(r.proto, c.proto);
    EXPECT_EQ(r.major, c.major);
    EXPECT_EQ(r.minor, c.minor);
    EXPECT_EQ(r.uri.scheme, c.scheme);
    EXPECT_EQ(r.uri.host, c.host);
    EXPECT_EQ(r.uri.path, c.path);
    EXPECT_EQ(r.uri.has_query ? std::string(r.uri.raw_query) : "-", c.query);
    EXPECT_EQ(r.uri.opaque, c.opaque);
    // The host field: the URL's host when the target names one, else the Host value.
    EXPECT_EQ(r.host, c.host.empty() ? "h" : c.host);
  }
}

TEST(ParserRequestLine, RefusedForms) {
  const std::vector<std::string> lines = {
      "GET /ping http/1.1",
      "GET /ping HTTP/1.1 ",
      "GET /ping HTTP/1.1\r",
      "GET  /ping HTTP/1.1",
      "GET /ping  HTTP/1.1",
      "GET /ping",
      "GET",
      "",
      " GET /ping HTTP/1.1",
      "G@T /ping HTTP/1.1",
      "G\xC3\xA9T /ping HTTP/1.1",
      "GET\t/ping HTTP/1.1",
      "GET /ping HTTP/1.10",
      "GET /ping HTTP/1",
      "GET /ping HTTP/a.b",
      "GET /ping HTTP/1,1",
      "GET /ping HTTPS/1.1",
      "GET /ping Http/1.1",
      "GET ping HTTP/1.1",
      "GET 1http://x/ HTTP/1.1",
      "GET :foo HTTP/1.1",
      "GET ?x HTTP/1.1",
      "GET *? HTTP/1.1",
      "GET /a%zz HTTP/1.1",
      "GET /a% HTTP/1.1",
      "GET /a%4 HTTP/1.1",
      "GET /%g0 HTTP/1.1",
      "GET /a\x01z HTTP/1.1",
      "GET /a\x7fz HTTP/1.1",
      "GET /a\tz HTTP/1.1",
      "GET /a\rz HTTP/1.1",
      "GET /?a\x1fz HTTP/1.1",
      "GET http://host:80x/ HTTP/1.1",
      "GET http://host:-1/ HTTP/1.1",
      "GET http://ho^st/ HTTP/1.1",
      "GET http://[::1/ HTTP/1.1",
      "GET http://[::1]x/ HTTP/1.1",
      "GET http://h%41/ HTTP/1.1",
      "GET http://h%4/ HTTP/1.1",
      "GET http://u^@h/ HTTP/1.1",
      "GET http://u%zz@h/ HTTP/1.1",
      "GET http://h/a%zz HTTP/1.1",
      "CONNECT example.com:https HTTP/1.1",
      "CONNECT host/path HTTP/1.1",
      "CONNECT host:443?x HTTP/1.1",
      "CONNECT ho\x01st:443 HTTP/1.1",
  };
  for (const auto& l : lines) {
    SCOPED_TRACE(l);
    auto p = parse(l + "\r\nHost: h\r\n\r\n");
    EXPECT_EQ(p->res.status, parse_status::bad_request) << name(p->res.status);
  }
}

// ---- Header block ---------------------------------------------------------------------------

TEST(ParserHeaders, LinesFoldingNamesAndValues) {
  struct header_case {
    std::string block;  // header lines, each with its line end
    header_list want;
  };
  const std::vector<header_case> cases = {
      {"X-A: 1\r\n 2\r\n", {{"X-A", "1 2"}}},
      {"X-A: 1  \r\n \t 2 \r\n\t3\r\nX-B: 4\r\n", {{"X-A", "1 2 3"}, {"X-B", "4"}}},
      {"X-A: 1\r\n \r\n", {{"X-A", "1"}}},
      {"X-A:\r\n 2\r\n", {{"X-A", "2"}}},
      {"X-A\r\n : 2\r\n", {{"X-A ", "2"}}},
      {"X-A\t\r\n : 2\r\n", {{"X-A ", "2"}}},
      {"X-A: 1\n 2\nX-B: 3\n", {{"X-A", "1 2"}, {"X-B", "3"}}},
      {"content-type: a\r\nx-FOO-bar: b\r\nx--y: c\r\n1a-b: d\r\nX_Y.Z: e\r\n",
       {{"Content-Type", "a"}, {"X-Foo-Bar", "b"}, {"X--Y", "c"}, {"1a-B", "d"}, {"X_y.z", "e"}}},
      {"X:   v  \t\r\nY:\r\nZ:\tv\r\n", {{"X", "v"}, {"Y", ""}, {"Z", "v"}}},
      {"X: caf\xC3\xA9\r\nY: a\tb\r\nZ: \"q\" ~!\r\n", {{"X", "caf\xC3\xA9"}, {"Y", "a\tb"}, {"Z", "\"q\" ~!"}}},
      {"X: a:b: c\r\n", {{"X", "a:b: c"}}},
      {": x\r\n:\r\nX: 1\r\n", {{"X", "1"}}},
      {"foo bar: x\r\nFoo : y\r\n", {{"foo bar", "x"}, {"Foo ", "y"}}},
      {"X: 1\r\nY: 2\r\nx: 3\r\n", {{"X", "1"}, {"Y", "2"}, {"X", "3"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    auto p = parse("GET / HTTP/1.1\r\nHost: h\r\n" + c.block + "\r\n");
    ASSERT_EQ(p->res.status, parse_status::ok) << name(p->res.status);
    EXPECT_EQ(headers_of(p->req), c.want);
  }
}

TEST(ParserHeaders, MalformedLines) {
  const std::vector<std::string> blocks = {
      " Host: h\r\n",                // first header line begins with a blank
      "\tX: 1\r\n",                  // or a tab
      "X\r\n",                       // no colon
      "X\r\n y\r\n",                 // still none after folding
      "Foo\tBar: x\r\n",             // tab in a name
      "Foo\t: x\r\n",
      "Foo@: x\r\n",
      "F\xC3\xA9: x\r\n",
      "X: a\x01z\r\n",
      "X: a\x7f\r\n",
      "X: a\x00z\r\n"s,
      "X: a\r\r\n",                  // a CR that does not end the line
      "X: a\rb\r\n",
      "X: 1\r\n 2\x02\r\n",          // a bad byte on a continuation line
      "Host: a\r\nHost: b\r\n",      // more than one Host
      "host: a\r\nHOST: a\r\n",
      "Host:\r\nHost:\r\n",
  };
  for (const auto& b : blocks) {
    SCOPED_TRACE(b);
    auto p = parse("GET / HTTP/1.1\r\n" + b + "\r\n");
    EXPECT_EQ(p->res.status, parse_status::bad_request) << name(p->res.status);
  }
}

TEST(ParserHeaders, HostIsTakenOutOfTheHeaders) {
  auto p = parse("GET / HTTP/1.1\r\nX: 1\r\nhost:  example.com:80 \r\n\r\n");
  ASSERT_EQ(p->res.status, parse_status::ok);
  EXPECT_EQ(headers_of(p->req), (header_list{{"X", "1"}}));
  EXPECT_TRUE(p->req.has_host);
  EXPECT_EQ(p->req.host, "example.com:80");
  EXPECT_EQ(p->req.host_header, "example.com:80");

  auto empty = parse("GET / HTTP/1.1\r\nHost:\r\n\r\n");
  ASSERT_EQ(empty->res.status, parse_status::ok);
  EXPECT_TRUE(empty->req.has_host);
  EXPECT_EQ(empty->req.host, "");

  auto none = parse("GET / HTTP/1.0\r\n\r\n");
  ASSERT_EQ(none->res.status, parse_status::ok);
  EXPECT_FALSE(none->req.has_host);

  // The target's host wins over the Host value; the Host value is still what is checked.
  auto abs = parse("GET http://a.example/ HTTP/1.1\r\nHost: b.example\r\n\r\n");
  ASSERT_EQ(abs->res.status, parse_status::ok);
  EXPECT_EQ(abs->req.host, "a.example");
  EXPECT_EQ(abs->req.host_header, "b.example");
}

TEST(ParserHeaders, BareLineFeedsAndMixedLineEnds) {
  for (std::string raw : {"GET /ping HTTP/1.1\nHost: h\nX: y\n\n", "GET /ping HTTP/1.1\r\nHost: h\nX: y\r\n\n",
                          "GET /ping HTTP/1.1\nHost: h\r\nX: y\n\r\n"}) {
    SCOPED_TRACE(raw);
    auto p = parse(raw);
    ASSERT_EQ(p->res.status, parse_status::ok);
    EXPECT_EQ(p->res.consumed, raw.size());
    EXPECT_EQ(headers_of(p->req), (header_list{{"X", "y"}}));
    EXPECT_EQ(p->req.host, "h");
  }
}

TEST(ParserHeaders, ConsumedStopsAtTheEmptyLine) {
  std::string head = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  auto p = parse(head + "GET /next HTTP/1.1\r\n");
  ASSERT_EQ(p->res.status, parse_status::ok);
  EXPECT_EQ(p->res.consumed, head.size());
  auto no_headers = parse("GET / HTTP/1.0\n\nrest");
  ASSERT_EQ(no_headers->res.status, parse_status::ok);
  EXPECT_EQ(no_headers->res.consumed, 16u);
  EXPECT_EQ(no_headers->req.header_lines, 0u);
}

TEST(ParserHeaders, PragmaNoCacheAddsCacheControl) {
  struct pragma_case {
    std::string block;
    header_list want;
  };
  const std::vector<pragma_case> cases = {
      {"Pragma: no-cache\r\n", {{"Pragma", "no-cache"}, {"Cache-Control", "no-cache"}}},
      {"Pragma: no-cache\r\nCache-Control: max-age=1\r\n", {{"Pragma", "no-cache"}, {"Cache-Control", "max-age=1"}}},
      {"Pragma: No-Cache\r\n", {{"Pragma", "No-Cache"}}},
      {"Pragma: no-cache, x\r\n", {{"Pragma", "no-cache, x"}}},
      {"Pragma: x\r\nPragma: no-cache\r\n", {{"Pragma", "x"}, {"Pragma", "no-cache"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    auto p = parse("GET / HTTP/1.1\r\nHost: h\r\n" + c.block + "\r\n");
    ASSERT_EQ(p->res.status, parse_status::ok);
    EXPECT_EQ(headers_of(p->req), c.want);
  }
}

// ---- Body framing -----------------------------------------------------------------------------

TEST(ParserFraming, TransferEncodingContentLengthAndTrailer) {
  struct framing_case {
    std::string proto, block;
    parse_status status;
    std::int64_t length = 0;
    bool chunked = false;
    header_list left = {};  // headers that remain (Host excepted)
    std::vector<std::string> trailers = {};
  };
  const std::vector<framing_case> cases = {
      {"HTTP/1.1", "", parse_status::ok, 0},
      {"HTTP/1.1", "Content-Length: 5\r\n", parse_status::ok, 5, false, {{"Content-Length", "5"}}},
      {"HTTP/1.1", "Content-Length: 5\r\ncontent-length:  5 \r\n", parse_status::ok, 5, false, {{"Content-Length", "5"}}},
      {"HTTP/1.1", "Content-Length: 0\r\n", parse_status::ok, 0, false, {{"Content-Length", "0"}}},
      {"HTTP/1.1", "Content-Length: 00000000000000000000042\r\n", parse_status::ok, 42, false,
       {{"Content-Length", "00000000000000000000042"}}},
      {"HTTP/1.1", "Content-Length: 9223372036854775807\r\n", parse_status::ok, INT64_MAX, false,
       {{"Content-Length", "9223372036854775807"}}},
      {"HTTP/1.1", "Content-Length: 9223372036854775808\r\n", parse_status::bad_request},
      {"HTTP/1.1", "Content-Length: 5\r\nContent-Length: 6\r\n", parse_status::bad_request},
      {"HTTP/1.1", "Content-Length:\r\n", parse_status::bad_request},
      {"HTTP/1.1", "Content-Length:\r\nContent-Length:\r\n", parse_status::bad_request},
      {"HTTP/1.1", "Content-Length: -1\r\n", parse_status::bad_request},
      {"HTTP/1.1", "Content-Length: +5\r\n", parse_status::bad_request},
      {"HTTP/1.1", "Content-Length: 0x10\r\n", parse_status::bad_request},
      {"HTTP/1.1", "Content-Length: 5 5\r\n", parse_status::bad_request},
      {"HTTP/1.1", "Content-Length: 5,5\r\n", parse_status::bad_request},
      {"HTTP/1.1", "Content-Length: 1e3\r\n", parse_status::bad_request},
      {"HTTP/1.1", "Transfer-Encoding: chunked\r\n", parse_status::ok, -1, true},
      {"HTTP/1.1", "transfer-encoding: CHUNKED\r\n", parse_status::ok, -1, true},
      {"HTTP/1.2", "Transfer-Encoding: chunked\r\n", parse_status::ok, -1, true},
      {"HTTP/1.1", "Transfer-Encoding: gzip, chunked\r\n", parse_status::bad_coding},
      {"HTTP/1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", parse_status::bad_coding},
      {"HTTP/1.1", "Transfer-Encoding: gzip\r\n", parse_status::bad_coding},
      {"HTTP/1.1", "Transfer-Encoding:\r\n", parse_status::bad_coding},
      {"HTTP/1.1", "Transfer-Encoding: chunked, chunked\r\n", parse_status::bad_coding},
      {"HTTP/2.0", "Transfer-Encoding: gzip\r\n", parse_status::bad_coding},
      {"HTTP/1.1", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", parse_status::ok, -1, true},
      {"HTTP/1.1", "Content-Length: abc\r\nTransfer-Encoding: chunked\r\n", parse_status::ok, -1, true},
      {"HTTP/1.1", "Transfer-Encoding: gzip\r\nContent-Length: abc\r\n", parse_status::bad_coding},
      {"HTTP/1.0", "Transfer-Encoding: gzip, chunked\r\n", parse_status::ok, 0},
      {"HTTP/1.0", "Transfer-Encoding: chunked\r\nTransfer-Encoding: x\r\nContent-Length: 5\r\n", parse_status::ok,
       5, false, {{"Content-Length", "5"}}},
      {"HTTP/1.0", "Transfer-Encoding: chunked\r\nContent-Length: x\r\n", parse_status::bad_request},
      {"HTTP/1.1", "Transfer-Encoding: chunked\r\nTrailer: x-a, X-B ,, x-a\r\ntrailer: x-c\r\nX: 1\r\n",
       parse_status::ok, -1, true, {{"X", "1"}}, {"X-A", "X-B", "X-C"}},
      {"HTTP/1.1", "Transfer-Encoding: chunked\r\nTrailer: x-a, content-length\r\n", parse_status::bad_request},
      {"HTTP/1.1", "Transfer-Encoding: chunked\r\nTrailer: Transfer-Encoding\r\n", parse_status::bad_request},
      {"HTTP/1.1", "Transfer-Encoding: chunked\r\nTrailer: trailer\r\n", parse_status::bad_request},
      {"HTTP/1.1", "Trailer: Content-Length\r\nContent-Length: 3\r\n", parse_status::ok, 3, false,
       {{"Trailer", "Content-Length"}, {"Content-Length", "3"}}},
      // Host is counted before the transfer coding is looked at.
      {"HTTP/1.1", "Host: x\r\nTransfer-Encoding: gzip\r\n", parse_status::bad_request},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proto + " " + c.block);
    auto p = parse("POST / " + c.proto + "\r\nHost: h\r\n" + c.block + "\r\n");
    ASSERT_EQ(p->res.status, c.status) << name(p->res.status);
    if (c.status != parse_status::ok) continue;
    EXPECT_EQ(p->req.content_length, c.length);
    EXPECT_EQ(p->req.chunked, c.chunked);
    EXPECT_EQ(headers_of(p->req), c.left);
    EXPECT_EQ(p->req.trailers, c.trailers);
  }
}

TEST(ParserFraming, ConnectionRules) {
  struct close_case {
    std::string proto, block;
    bool close, close_request, http10_keep_alive;
  };
  const std::vector<close_case> cases = {
      {"HTTP/1.1", "", false, false, false},
      {"HTTP/1.1", "Connection: close\r\n", true, true, false},
      {"HTTP/1.1", "Connection: keep-alive, Close\r\n", true, true, false},
      {"HTTP/1.1", "Connection: x-close\r\n", false, false, false},
      {"HTTP/1.1", "Connection: a\r\nConnection: close \r\n", true, true, false},
      // The close request also takes a "close" between blanks, in the first line only.
      {"HTTP/1.1", "Connection: foo close\r\n", false, true, false},
      {"HTTP/1.1", "Connection: x\r\nConnection: foo close\r\n", false, false, false},
      {"HTTP/1.2", "Connection: close\r\n", true, true, false},
      {"HTTP/1.2", "", false, false, false},
      {"HTTP/1.1", "Connection: keep-alive\r\n", false, false, false},
      {"HTTP/1.0", "", true, true, false},
      {"HTTP/1.0", "Connection: keep-alive\r\n", false, false, true},
      {"HTTP/1.0", "Connection: Keep-Alive\r\n", false, false, true},
      {"HTTP/1.0", "Connection: te,  keep-alive \r\n", false, false, true},
      {"HTTP/1.0", "Connection: keep-alive\r\nConnection: close\r\n", true, true, true},
      {"HTTP/1.0", "Connection: keep-alive, close\r\n", true, true, true},
      {"HTTP/1.0", "Connection: keep-alive-ish\r\n", true, true, false},
      {"HTTP/1.0", "Connection: x\r\nConnection: keep-alive\r\n", false, false, false},
      {"HTTP/1.0", "Connection: foo keep-alive\r\n", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proto + " " + c.block);
    auto p = parse("GET / " + c.proto + "\r\nHost: h\r\n" + c.block + "\r\n");
    ASSERT_EQ(p->res.status, parse_status::ok);
    EXPECT_EQ(p->req.close, c.close);
    EXPECT_EQ(p->req.close_request, c.close_request);
    EXPECT_EQ(p->req.http10_keep_alive, c.http10_keep_alive);
    EXPECT_FALSE(p->req.preface);
  }
}

// ---- Server checks ----------------------------------------------------------------------------

TEST(ServerChecks, AnswersInOrder) {
  struct check_case {
    std::string raw;
    fixed_answer answer;
    bool preface = false;
  };
  const std::vector<check_case> cases = {
      {"GET /ping HTTP/1.1\r\n\r\n", fixed_answer::missing_host},
      {"GET /ping HTTP/1.0\r\n\r\n", fixed_answer::none},
      {"GET /ping HTTP/1.1\r\nHost:\r\n\r\n", fixed_answer::none},
      {"GET /ping HTTP/1.1\r\nHost: a b\r\n\r\n", fixed_answer::malformed_host},
      {"GET /ping HTTP/1.0\r\nHost: a b\r\n\r\n", fixed_answer::malformed_host},
      {"GET /ping HTTP/1.1\r\nHost: caf\xC3\xA9\r\n\r\n", fixed_answer::malformed_host},
      {"GET /ping HTTP/1.1\r\nHost: a/b\r\n\r\n", fixed_answer::malformed_host},
      {"GET /ping HTTP/1.1\r\nHost: a@b\r\n\r\n", fixed_answer::malformed_host},
      {"GET /ping HTTP/1.1\r\nHost: a\tb\r\n\r\n", fixed_answer::malformed_host},
      {"GET /ping HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", fixed_answer::none},
      {"GET /ping HTTP/1.1\r\nHost: aZ09!$%&'()*+,-.:;=[]_~\r\n\r\n", fixed_answer::none},
      {"GET /ping HTTP/2.0\r\nHost: h\r\n\r\n", fixed_answer::bad_version},
      {"GET /ping HTTP/2.0\r\n\r\n", fixed_answer::bad_version},
      {"GET /ping HTTP/0.9\r\nHost: h\r\n\r\n", fixed_answer::bad_version},
      {"GET /ping HTTP/3.1\r\nHost: h\r\n\r\n", fixed_answer::bad_version},
      {"GET /ping HTTP/1.2\r\nHost: h\r\n\r\n", fixed_answer::none},
      {"GET /ping HTTP/1.9\r\n\r\n", fixed_answer::missing_host},
      {"GET /ping HTTP/1.1\r\nHost: h\r\nFoo Bar: x\r\n\r\n", fixed_answer::invalid_header_name},
      {"GET /ping HTTP/1.1\r\nHost : x\r\n\r\n", fixed_answer::missing_host},
      {"GET /ping HTTP/1.1\r\nHost : x\r\nHost: y\r\n\r\n", fixed_answer::invalid_header_name},
      {"GET /ping HTTP/1.1\r\nFoo Bar: x\r\n\r\n", fixed_answer::missing_host},
      {"GET /ping HTTP/1.1\r\nHost: a b\r\nFoo Bar: x\r\n\r\n", fixed_answer::malformed_host},
      {"GET /ping HTTP/1.0\r\nFoo Bar: x\r\n\r\n", fixed_answer::invalid_header_name},
      {"CONNECT example.com:443 HTTP/1.1\r\n\r\n", fixed_answer::none},
      {"OPTIONS * HTTP/1.1\r\n\r\n", fixed_answer::missing_host},
      {"OPTIONS /ping HTTP/1.1\r\n\r\n", fixed_answer::missing_host},
      {"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", fixed_answer::none},
      {"PRI * HTTP/2.0\r\n\r\n", fixed_answer::none, true},
      {"PRI * HTTP/2.0\n\n", fixed_answer::none, true},
      {"PRI * HTTP/2.0\r\nHost: h\r\n\r\n", fixed_answer::bad_version},
      {"PRI * HTTP/2.0\r\n: x\r\n\r\n", fixed_answer::bad_version},
      {"pri * HTTP/2.0\r\n\r\n", fixed_answer::bad_version},
      {"PRI /x HTTP/2.0\r\n\r\n", fixed_answer::bad_version},
      {"PRI * HTTP/1.1\r\n\r\n", fixed_answer::missing_host},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto p = parse(c.raw);
    ASSERT_EQ(p->res.status, parse_status::ok) << name(p->res.status);
    auto r = check_request(p->req);
    EXPECT_EQ(r.answer, c.answer) << name(r.answer);
    EXPECT_EQ(r.preface, c.preface);
  }
}

TEST(ServerChecks, PrefaceIsMarked) {
  auto p = parse("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  ASSERT_EQ(p->res.status, parse_status::ok);
  EXPECT_EQ(p->res.consumed, 18u);
  ASSERT_TRUE(check_request(p->req).preface);
  EXPECT_EQ(p->req.content_length, 0);
  EXPECT_FALSE(p->req.preface);
  server::mark_preface(p->req);
  EXPECT_EQ(p->req.content_length, -1);
  EXPECT_TRUE(p->req.close);
  EXPECT_TRUE(p->req.close_request);
  EXPECT_TRUE(p->req.preface);
}

TEST(FixedAnswers, BytesAndLengths) {
  using namespace server::answers;
  EXPECT_EQ(missing_host,
            "HTTP/1.1 400 Bad Request: missing required Host header\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
            "400 Bad Request: missing required Host header");
  EXPECT_EQ(bad_coding,
            "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
            "Unsupported transfer encoding");
  EXPECT_EQ(bad_version,
            "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
            "505 HTTP Version Not Supported: unsupported protocol version");
  const std::vector<std::pair<fixed_answer, std::size_t>> sizes = {
      {fixed_answer::header_too_large, 143}, {fixed_answer::bad_request, 103},   {fixed_answer::bad_coding, 121},
      {fixed_answer::missing_host, 163},     {fixed_answer::malformed_host, 149}, {fixed_answer::invalid_header_name, 145},
      {fixed_answer::bad_version, 193},      {fixed_answer::none, 0}};
  for (auto [a, n] : sizes) EXPECT_EQ(server::fixed_answer_bytes(a).size(), n) << name(a);
  EXPECT_EQ(server::answer_for(parse_status::bad_coding), fixed_answer::bad_coding);
  EXPECT_EQ(server::answer_for(parse_status::bad_request), fixed_answer::bad_request);
}

// ---- Incremental parsing ----------------------------------------------------------------------

// Feeds `raw` one byte more at a time into a growing buffer (each call sees a heap copy of
// exactly the bytes so far, and the parser's edits carry over), with or without a scan record.
// Returns the first result that is not `incomplete`, with the prefix length it came at.
struct fed {
  server::parse_result res{parse_status::incomplete};
  std::size_t at = 0;
  std::string state;  // dump of the request when ok
};
fed feed_bytes(std::string raw, bool with_scan, std::size_t step = 1) {
  server::head_scan scan;
  server::request req;
  fed f;
  std::size_t n = 0;
  while (n < raw.size()) {
    n = std::min(n + step, raw.size());
    std::unique_ptr<char[]> b(new char[n + 1]);
    std::memcpy(b.get(), raw.data(), n);
    f.res = parse_request(b.get(), n, req, with_scan ? &scan : nullptr);
    std::memcpy(raw.data(), b.get(), n);
    if (f.res.status != parse_status::incomplete) {
      f.at = n;
      if (f.res.status == parse_status::ok) f.state = dump(req);
      return f;
    }
  }
  f.at = raw.size();
  return f;
}

TEST(ParserIncremental, FailsAsSoonAsACompleteLineFails) {
  struct early_case {
    std::string raw;      // never holds the empty line
    std::size_t fails_at;  // prefix length of the first failing call (0: stays incomplete)
  };
  const std::vector<early_case> cases = {
      {"GET /ping http/1.1\r\n", 20},                      // judged at its LF
      {"\r\nGET /ping HTTP/1.1\r\n", 2},                  // an empty line first
      {"GET  /ping HTTP/1.1\r\nHost: h\r\n", 21},
      {"GET /ping HTTP/1.1\r\n Host: h\r\n", 30},         // first header line with a blank
      {"GET /ping HTTP/1.1\r\nHost: h\r\nBad\r\n", 0},    // no colon, but may yet be continued
      {"GET /ping HTTP/1.1\r\nHost: h\r\nBad\r\nX", 35},
      {"GET /ping HTTP/1.1\r\nHost: h\r\nBad\r\n : ok\r\n", 0},
      {"GET /ping HTTP/1.1\r\nX: a\x01\r\nY", 28},
      {"GET /ping HTTP/1.1\r\nHost: a\r\nHost: b\r\nX", 0},  // judged with the whole head only
      {"GET /ping HTTP/1.1\r\nTransfer-Encoding: gzip\r\nX", 0},
      {"GET /a%zz HTTP/1.1", 0},                            // no LF yet
  };
  for (const auto& c : cases) {
    for (bool with_scan : {false, true}) {
      SCOPED_TRACE(c.raw + (with_scan ? " (scan)" : ""));
      fed f = feed_bytes(c.raw, with_scan);
      if (c.fails_at == 0) {
        EXPECT_EQ(f.res.status, parse_status::incomplete) << name(f.res.status);
      } else {
        EXPECT_EQ(f.res.status, parse_status::bad_request) << name(f.res.status);
        EXPECT_EQ(f.at, c.fails_at);
      }
    }
  }
}

TEST(ParserIncremental, SameResultHoweverTheBytesArrive) {
  const std::vector<std::string> heads = {
      "GET /ping HTTP/1.1\r\nHost: localhost:8080\r\nUser-Agent: t\r\nAccept: */*\r\n\r\n",
      "GET /ping HTTP/1.0\n\n",
      "POST /x?y HTTP/1.1\r\nhost: h\r\nx-a: 1\r\n 2\r\n\t3\r\nX-B\r\n : 4\r\ncontent-length: 5\r\n"
      "Content-Length: 5\r\nPragma: no-cache\r\n\r\nhello",
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTrailer: a, b\r\n\r\n0\r\n\r\n",
      "GET http://u@[::1]:8/a%20b?c HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: x\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\n y\x01\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\n",
  };
  for (const auto& h : heads) {
    SCOPED_TRACE(h);
    auto whole = parse(h);
    ASSERT_NE(whole->res.status, parse_status::incomplete);
    std::string want = whole->res.status == parse_status::ok ? dump(whole->req) : "";
    for (bool with_scan : {false, true}) {
      for (std::size_t step : {1u, 2u, 7u}) {
        fed f = feed_bytes(h, with_scan, step);
        EXPECT_EQ(f.res.status, whole->res.status) << name(f.res.status) << " step " << step;
        EXPECT_EQ(f.res.consumed, whole->res.consumed);
        EXPECT_EQ(f.state, want);
      }
    }
  }
}

TEST(ParserIncremental, CallingAgainOnACompleteHeadGivesTheSameRequest) {
  std::string raw = "GET /p HTTP/1.1\r\nhost: h\r\nx-a: 1\r\n  2\r\nX-B\r\n\t: 3\r\n\r\n";
  server::request req;
  auto r1 = parse_request(raw.data(), raw.size(), req);
  ASSERT_EQ(r1.status, parse_status::ok);
  std::string first = dump(req);
  std::string edited = raw;
  auto r2 = parse_request(raw.data(), raw.size(), req);
  ASSERT_EQ(r2.status, parse_status::ok);
  EXPECT_EQ(r2.consumed, r1.consumed);
  EXPECT_EQ(dump(req), first);
  EXPECT_EQ(raw, edited);  // the second call changed nothing
  EXPECT_EQ(headers_of(req), (header_list{{"X-A", "1 2"}, {"X-B ", "3"}}));
}

TEST(ParserIncremental, LargeHeadInPieces) {
  // About 1 MiB of header lines, one folded, fed 4 KiB at a time.
  std::string raw = "GET /ping HTTP/1.1\r\nHost: h\r\n";
  int lines = 0;
  while (raw.size() < 1048576 - 64) {
    raw += "X-" + std::to_string(lines++) + ": 0123456789abcdefghijklmnopqrstuvwxyz\r\n";
    if (lines == 1000) raw += " folded\r\n";
  }
  raw += "\r\n";
  fed f = feed_bytes(raw, true, 4096);
  ASSERT_EQ(f.res.status, parse_status::ok);
  EXPECT_EQ(f.res.consumed, raw.size());
  auto whole = parse(raw);
  ASSERT_EQ(whole->res.status, parse_status::ok);
  EXPECT_EQ(whole->req.headers.size(), static_cast<std::size_t>(lines));
  EXPECT_EQ(whole->req.header("X-999"), "0123456789abcdefghijklmnopqrstuvwxyz folded");
  EXPECT_TRUE(f.state == dump(whole->req));  // not EXPECT_EQ: a diff of two 1 MiB texts takes long
}

}  // namespace
