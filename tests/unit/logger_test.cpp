// The request log line: latency text, the quoted path, the layout with and without colours, the
// error lines, and the layer itself run through an engine in memory with standard output caught.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "router/engine.hpp"
#include "router/logger.hpp"
#include "text/escape.hpp"
#include "text/utf8.hpp"
#include "router/mode.hpp"
#include "router/recovery.hpp"
#include "server/notice.hpp"
#include "wire.hpp"

namespace {

// The text's extent comes from what latency_text returns, not from a terminating zero.
std::string latency(std::int64_t ns) {
  char buf[router::max_latency_text];
  return std::string(buf, router::latency_text(ns, buf));
}

// The unit is the largest one that leaves a whole part of at least 1, and trailing zeros of the
// fraction are dropped: 100100 ns gives 100.1 microseconds. From one minute on, only whole seconds
// are kept, so 61500 ms becomes 1m1s. The last row shows that the largest 64-bit value still
// formats without overflow.
TEST(LatencyText, Table) {
  constexpr std::int64_t us = 1000, ms = 1000 * us, s = 1000 * ms, m = 60 * s, h = 60 * m;
  struct tc {
    std::int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\xC2\xB5s"},
      {12345, "12.345\xC2\xB5s"},
      {100100, "100.1\xC2\xB5s"},
      {999999, "999.999\xC2\xB5s"},
      {ms, "1ms"},
      {1500 * us, "1.5ms"},
      {ms + 1, "1.000001ms"},
      {999999999, "999.999999ms"},
      {s, "1s"},
      {1500 * ms, "1.5s"},
      {s + 1, "1.000000001s"},
      {10 * s, "10s"},
      {m - 1, "59.999999999s"},
      {m, "1m0s"},
      {m + 1, "1m0s"},  // above one minute the part below a second is dropped
      {m + 999999999, "1m0s"},
      {61500 * ms, "1m1s"},
      {59 * m + 59 * s + 999 * ms, "59m59s"},
      {h, "1h0m0s"},
      {h + 2 * m + 3 * s, "1h2m3s"},
      {h + 2 * m + 3 * s + 456 * ms, "1h2m3s"},
      {25 * h, "25h0m0s"},  // no days
      {-1500, "-1.5\xC2\xB5s"},
      {INT64_MAX, "2562047h47m16s"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.ns);
    EXPECT_EQ(latency(t.ns), t.text);
  }
}

std::string quote_path(std::string_view s) {
  std::string out;
  text::append_quoted(out, s);
  return out;
}

TEST(QuotedPath, Table) {
  using namespace std::string_literals;
  // The input is a std::string so that a row can hold a zero byte; the s suffix on such literals
  // keeps the bytes after it.
  struct tc {
    std::string in;
    const char* out;
  } cases[] = {
      {"", R"("")"},
      {"/ping", R"("/ping")"},
      {"/a b", R"("/a b")"},
      {"/\"q\"", R"("/\"q\"")"},
      {"/back\\slash", R"("/back\\slash")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x01\x1f\x7f"s, R"("\x01\x1f\x7f")"},
      {"a\0b"s, R"("a\x00b")"},
      {"\x1b[31m", R"("\x1b[31m")"},
      {"/\xFF", R"("/\xff")"},
      {"\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\""},                // letters outside ASCII as they are
      {"\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xE2\x82\xAC\xF0\x9F\x98\x80\""},  // a symbol and an emoji
      {"\xE0\xA5\x81", "\"\xE0\xA5\x81\""},                          // a combining mark
      {"\xC2\xA0", R"("\u00a0")"},                                   // no-break space
      {"\xC2\xAD", R"("\u00ad")"},                                   // soft hyphen
      {"\xC2\x80\xC2\x9F", R"("\u0080\u009f")"},                     // C1 controls
      {"\xE2\x80\xA8", R"("\u2028")"},                               // line separator
      {"\xE2\x80\x8B", R"("\u200b")"},                               // zero width space (format)
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                          // U+FFFD itself is printable
      {"\xEE\x80\x80", R"("\ue000")"},                               // private use
      {"\xCD\xB8", R"("\u0378")"},                                   // unassigned
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},                       // a format character above FFFF
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},                         // an encoded surrogate
      {"\xC0\xAF", R"("\xc0\xaf")"},                                 // over-long
      {"\xE0\x80\xAF", R"("\xe0\x80\xaf")"},
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},                 // above U+10FFFF
      {"\xC3", R"("\xc3")"},                                         // cut short
      {"\xC3(", R"("\xc3(")"},
      {"\xE2\x82", R"("\xe2\x82")"},
      {"\x80\xC3\xA9", "\"\\x80\xC3\xA9\""},                         // decoding goes on after a bad byte
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.out);
    EXPECT_EQ(quote_path(t.in), t.out);
  }
}

TEST(RuneCount, CountsCharactersAndBadBytes) {
  EXPECT_EQ(text::rune_count(""), 0u);
  EXPECT_EQ(text::rune_count("12.345\xC2\xB5s"), 8u);
  EXPECT_EQ(text::rune_count("\xF0\x9F\x98\x80"), 1u);
  EXPECT_EQ(text::rune_count("\x80\x80"), 2u);
  EXPECT_EQ(text::rune_count("\xE2\x82"), 2u);
}

// A server notice quotes a value exactly as the request log line quotes a path: one rule for
// which characters print as themselves.
TEST(QuotedPath, NoticesQuoteAsTheLogLineDoes) {
  const std::string cases[] = {
      "\xCD\xB8",                  // U+0378, unassigned
      "\xC2\xA0",                  // no-break space
      "\xE2\x80\x8B",             // zero-width space
      "\xF3\xA0\x80\x81",         // a tag character
      "\xEF\xBF\xBE",             // a noncharacter
      "\xC3\xA9\xE4\xB8\xAD",     // printable
      "a\"b\\c\x7f\x01\xff",
  };
  for (const std::string& in : cases) {
    SCOPED_TRACE(quote_path(in));
    router::log_record r;
    r.time_stamp = "2024/08/16 - 02:15:12";
    r.method = "GET";
    r.path = in;
    std::string logged;
    router::format_line(logged, r);
    std::size_t at = logged.find(" \"");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(server::quote(in), logged.substr(at + 1, logged.size() - at - 2));
  }
}

// Builds a record of the kind that the log prints; records of other kinds are left out of the
// error lines.
router::error_record private_error(const char* text) {
  return router::error_record(std::make_exception_ptr(std::runtime_error(text)), router::error_record::kind_private);
}

std::string line(const router::log_record& r) {
  std::string out;
  router::format_line(out, r);
  return out;
}

// The base record for the layout tests. It has no query, no errors and no colour, so each test
// changes just the fields it is about.
router::log_record example() {
  router::log_record r;
  r.time_stamp = "2024/08/16 - 02:15:12";
  r.status = 200;
  r.latency = 12345;
  r.client = "127.0.0.1";
  r.method = "GET";
  r.path = "/ping";
  return r;
}

TEST(LogLine, LayoutWithoutColours) {
  EXPECT_EQ(line(example()), "[pong] 2024/08/16 - 02:15:12 | 200 |      12.345\xC2\xB5s |       127.0.0.1 | GET      \"/ping\"\n");

  auto r = example();
  r.status = 404;
  r.latency = 1500000;
  r.client = "192.168.1.20";
  r.method = "POST";
  // Path and query are joined with "?" before quoting, so both stand inside one pair of quotes.
  r.raw_query = "x=1";
  EXPECT_EQ(line(r), "[pong] 2024/08/16 - 02:15:12 | 404 |         1.5ms |    192.168.1.20 | POST     \"/ping?x=1\"\n");

  // A value wider than its column is written in full and pushes the rest of the line to the right;
  // nothing is cut. This shows with status 1000, the long client address and PROPFIND.
  struct tc {
    const char* name;
    void (*change)(router::log_record&);
    const char* want;
  } cases[] = {
      {"empty client, path and query", [](router::log_record& x) { x.client = ""; x.path = ""; x.method = "CONNECT"; },
       "[pong] 2024/08/16 - 02:15:12 | 200 |      12.345\xC2\xB5s |                 | CONNECT  \"\"\n"},
      {"long method and address", [](router::log_record& x) { x.method = "PROPFIND"; x.client = "2001:db8::1:0:0:1"; },
       "[pong] 2024/08/16 - 02:15:12 | 200 |      12.345\xC2\xB5s | 2001:db8::1:0:0:1 | PROPFIND  \"/ping\"\n"},
      {"odd status and full latency", [](router::log_record& x) { x.status = 7; x.latency = 59999999999; x.client = "::1"; },
       "[pong] 2024/08/16 - 02:15:12 |   7 | 59.999999999s |             ::1 | GET      \"/ping\"\n"},
      {"status past three digits", [](router::log_record& x) { x.status = 1000; x.latency = 3600000000000; },
       "[pong] 2024/08/16 - 02:15:12 | 1000 |        1h0m0s |       127.0.0.1 | GET      \"/ping\"\n"},
      {"query escaped with the path", [](router::log_record& x) { x.path = "/a\"b"; x.raw_query = "q=%20\\"; },
       "[pong] 2024/08/16 - 02:15:12 | 200 |      12.345\xC2\xB5s |       127.0.0.1 | GET      \"/a\\\"b?q=%20\\\\\"\n"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    // Each case starts from a new record, so a change made by one row does not carry over to the
    // next.
    auto x = example();
    t.change(x);
    EXPECT_EQ(line(x), t.want);
  }
}

TEST(LogLine, ColourCodesAroundStatusAndMethod) {
  auto r = example();
  r.colour = true;
  EXPECT_EQ(line(r),
            "[pong] 2024/08/16 - 02:15:12 |\x1b[97;42m 200 \x1b[0m|      12.345\xC2\xB5s |       127.0.0.1 |"
            "\x1b[97;44m GET     \x1b[0m \"/ping\"\n");

  // The rows sit on the edges of the ranges: 1xx and 3xx share one colour, 2xx and 4xx have their
  // own, and anything below 100 or from 500 up gets the last.
  struct status_case {
    int status;
    const char* colour;
  } statuses[] = {
      {99, "\x1b[97;41m"},  {100, "\x1b[90;47m"}, {199, "\x1b[90;47m"}, {200, "\x1b[97;42m"},
      {299, "\x1b[97;42m"}, {301, "\x1b[90;47m"}, {404, "\x1b[90;43m"}, {499, "\x1b[90;43m"},
      {500, "\x1b[97;41m"}, {600, "\x1b[97;41m"}, {-1, "\x1b[97;41m"},
  };
  for (const auto& t : statuses) {
    SCOPED_TRACE(t.status);
    r.status = t.status;
    std::string l = line(r);
    // The status colour starts at offset 30: 7 bytes of "[pong] ", 21 of time stamp and 2 of " |".
    // Each status code sequence is 8 bytes long.
    EXPECT_EQ(l.substr(30, 8), t.colour);
  }
  r.status = 200;

  // Methods match by exact spelling and full length, so "get" and "GETX" get the plain reset
  // sequence, as CONNECT does.
  struct method_case {
    const char* method;
    const char* colour;
  } methods[] = {
      {"GET", "\x1b[97;44m"},  {"POST", "\x1b[97;46m"},    {"PUT", "\x1b[90;43m"},  {"DELETE", "\x1b[97;41m"},
      {"PATCH", "\x1b[97;42m"}, {"HEAD", "\x1b[97;45m"},   {"OPTIONS", "\x1b[90;47m"}, {"get", "\x1b[0m"},
      {"CONNECT", "\x1b[0m"},   {"GETX", "\x1b[0m"},
  };
  for (const auto& t : methods) {
    SCOPED_TRACE(t.method);
    r.method = t.method;
    std::string l = line(r);
    std::string bar = "127.0.0.1 |";
    // The method's colour comes straight after the bar that closes the client column, so the
    // search goes by the client text and the bar together.
    auto at = l.find(bar) + bar.size();
    // The sequence is 8 bytes for a colour but 4 for the reset, so the length is taken from the
    // row; the extra 1 is the space before the method.
    EXPECT_EQ(l.substr(at, std::string_view(t.colour).size() + 1), std::string(t.colour) + " ");
    // The padding to 7 goes inside the coloured part: GET is followed by four spaces, then one
    // more, then the reset. The min() keeps the unsigned subtraction from wrapping for a method
    // longer than 7.
    EXPECT_NE(l.find(std::string(t.method) + std::string(7 - std::min<std::size_t>(7, std::strlen(t.method)), ' ') +
                     " \x1b[0m \"/ping\"\n"),
              std::string::npos);
  }
}

// Numbers count only the records that are printed. The public record in the middle is skipped
// without using up a number, so "second failure" is #02.
TEST(LogLine, PrivateErrorsFollowAsNumberedLines) {
  std::vector<std::shared_ptr<router::error_record>> errors;
  errors.push_back(std::make_shared<router::error_record>(private_error("first failure")));
  errors.push_back(std::make_shared<router::error_record>(
      std::make_exception_ptr(std::runtime_error("public")), std::uint64_t{2}));
  errors.push_back(std::make_shared<router::error_record>(private_error("second failure")));
  auto r = example();
  // The record holds only a pointer, so the vector must outlive the call that formats the line.
  r.errors = &errors;
  std::string l = line(r);
  std::string head = line(example());
  EXPECT_EQ(l, head + "Error #01: first failure\nError #02: second failure\n");

  std::vector<std::shared_ptr<router::error_record>> many;
  // A hundred records cover both changes of width: numbers are padded to two digits up to 99 and
  // grow to three at 100.
  for (int i = 0; i < 100; ++i) many.push_back(std::make_shared<router::error_record>(private_error("e")));
  std::string text;
  router::append_error_lines(text, many);
  EXPECT_NE(text.find("Error #09: e\nError #10: e\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("Error #99: e\nError #100: e\n"));

  std::string none;
  router::append_error_lines(none, {});
  EXPECT_EQ(none, "");
}

TEST(LogLine, TimeStampLayout) {
  std::tm t{};
  // std::tm counts years from 1900 and months from 0, so month 7 is printed as 08.
  t.tm_year = 2024 - 1900;
  t.tm_mon = 7;
  t.tm_mday = 6;
  t.tm_hour = 2;
  t.tm_min = 5;
  t.tm_sec = 9;
  // The layout is exactly 21 characters and the buffer has no room for a terminating zero, so the
  // result is read with an explicit length.
  char buf[21];
  router::format_time_stamp(t, buf);
  EXPECT_EQ(std::string_view(buf, 21), "2024/08/06 - 02:05:09");
  // A year below 1000 is padded to four digits, which keeps the stamp at its fixed length.
  t.tm_year = 999 - 1900;
  t.tm_hour = 23;
  router::format_time_stamp(t, buf);
  EXPECT_EQ(std::string_view(buf, 21), "0999/08/06 - 23:05:09");
}

// Catches what the layer writes to standard output while `f` runs.
template <class F>
std::string capture_stdout(F f) {
  // Text still buffered from before must go out now, or a later flush could put it in the
  // temporary file.
  std::fflush(stdout);
  char name[] = "/tmp/pong-logger-XXXXXX";
  int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  // The name is removed at once, but the file lives on through the open descriptor and disappears
  // when that is closed.
  unlink(name);
  int saved = dup(1);
  dup2(fd, 1);
  // Only bytes that have reached descriptor 1 when f returns are caught, as there is no flush
  // between this call and the restore.
  f();
  dup2(saved, 1);
  close(saved);
  std::string out;
  char buf[4096];
  // The duplicated descriptor shares its file offset with fd, so after the writes the offset is at
  // the end and must go back to the start before reading.
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return out;
}

// The line with its time stamp and latency replaced by "<time>" and "<latency>".
std::string mask(std::string l) {
  // 28 is the 7-byte prefix plus the 21-byte stamp. Text that is shorter or starts otherwise comes
  // back unchanged, so a failed comparison shows it as it was.
  if (l.size() < 28 || l.compare(0, 7, "[pong] ") != 0) return l;
  l.replace(7, 21, "<time>");
  // With the stamp replaced by the 6 characters of "<time>", the bar before the status is looked
  // for from 7 + 6 = 13. The next "| " after it opens the latency column and the following " | "
  // closes it. The column's left padding is replaced along with the text, so the result does not
  // depend on the latency's length.
  auto status_bar = l.find(" |", 13);
  auto q = l.find("| ", status_bar + 2);
  auto r = q == std::string::npos ? q : l.find(" | ", q + 2);
  if (r != std::string::npos) l.replace(q + 2, r - q - 2, "<latency>");
  return l;
}

TEST(LoggerLayer, WritesOneLineAfterTheChainInMemory) {
  router::set_mode(router::mode::release);
  router::engine e;
  // The logger comes first, so it wraps recovery: the exception from /boom has already become a
  // 500 when the line is written.
  e.use({router::logger(), router::recovery()});
  e.GET("/ping", {[](router::context& c) { c.writer().write("pong"); }});
  e.GET("/boom", {[](router::context&) { throw std::runtime_error("boom"); }});
  e.GET("/fail", {[](router::context& c) {
    c.record_error(std::make_exception_ptr(std::runtime_error("one")));
    c.record_error(std::make_exception_ptr(std::runtime_error("two")));
    c.writer().set_status(503);
  }});
  // This is a copy, so the added range takes effect only through the setter below. The /fail
  // request comes from a peer in that range, so its client is read from X-Forwarded-For: the last
  // entry is in the range too, and the one before it is logged.
  auto settings = e.ip_settings();
  settings.trusted_proxies.push_back(*router::parse_ip_range("10.0.0.0/8"));
  e.set_ip_settings_for_testing(settings);

  // The path is logged decoded and the query as received: %69 becomes "i" while %20 stays. An
  // empty query loses its "?". A peer address with a zone leaves the client column blank.
  struct tc {
    const char* request;
    const char* peer;
    const char* line;
  } cases[] = {
      {"GET /ping HTTP/1.1\r\nHost: h\r\n\r\n", "127.0.0.1:40000",
       "[pong] <time> | 200 | <latency> |       127.0.0.1 | GET      \"/ping\"\n"},
      {"GET /p%69ng?a=%20b HTTP/1.1\r\nHost: h\r\n\r\n", "[::1]:40000",
       "[pong] <time> | 200 | <latency> |             ::1 | GET      \"/ping?a=%20b\"\n"},
      {"GET /ping? HTTP/1.1\r\nHost: h\r\n\r\n", "[fe80::1%eth0]:1",
       "[pong] <time> | 200 | <latency> |                 | GET      \"/ping\"\n"},
      {"GET /%22%5C%0A%09%FF%C2%A0%C3%A9 HTTP/1.1\r\nHost: h\r\n\r\n", "127.0.0.1:1",
       "[pong] <time> | 404 | <latency> |       127.0.0.1 | GET      \"/\\\"\\\\\\n\\t\\xff\\u00a0\xC3\xA9\"\n"},
      {"GET /boom HTTP/1.1\r\nHost: h\r\n\r\n", "127.0.0.1:1",
       "[pong] <time> | 500 | <latency> |       127.0.0.1 | GET      \"/boom\"\n"},
      {"GET /fail HTTP/1.1\r\nHost: h\r\nX-Forwarded-For: 203.0.113.7, 10.0.0.2\r\n\r\n", "10.0.0.1:1",
       "[pong] <time> | 503 | <latency> |     203.0.113.7 | GET      \"/fail\"\nError #01: one\nError #02: two\n"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.request);
    // The whole output is compared, not searched, so a second line or a stray notice would fail
    // the case.
    std::string out = capture_stdout([&] { wire::serve(e, t.request, t.peer); });
    EXPECT_EQ(mask(out), t.line);
  }
}

TEST(LoggerLayer, ColourOffForDumbTerminalAndForAFile) {
  char name[] = "/tmp/pong-logger-XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  unlink(name);
  // With a capable TERM, the refusal below can only come from the descriptor being a regular file.
  setenv("TERM", "xterm", 1);
  EXPECT_FALSE(router::colour_wanted(fd));
  close(fd);
  // A pseudo-terminal provides a real terminal device even when the tests run without one. Its
  // other end can be opened only after grantpt and unlockpt, and O_NOCTTY keeps it from becoming
  // the process's controlling terminal.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  EXPECT_TRUE(router::colour_wanted(slave));
  // Only the exact value "dumb" turns colour off. Other case, a trailing space or no TERM at all
  // leave it on for a terminal. Each call reads the environment afresh, since the answer changes
  // for the same descriptor.
  setenv("TERM", "dumb", 1);
  EXPECT_FALSE(router::colour_wanted(slave));
  setenv("TERM", "DUMB", 1);
  EXPECT_TRUE(router::colour_wanted(slave));
  setenv("TERM", "dumb ", 1);
  EXPECT_TRUE(router::colour_wanted(slave));
  unsetenv("TERM");
  EXPECT_TRUE(router::colour_wanted(slave));
  close(slave);
  close(master);
}

}  // namespace
