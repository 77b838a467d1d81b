// The server response in memory: body buffer and framing, the header decision, the header
// block, the snapshot of the handler header map, interim answers, the unread-body outcome and
// the reuse test, driven by plain server handlers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/date.hpp"
#include "server/notice.hpp"
#include "server/response.hpp"
#include "wire.hpp"

namespace {

using server::response;
using handler_fn = std::function<void(response&, server::request&)>;

// The longest body these tests see sent with a Content-Length, and the shortest that overflows the
// body buffer. In chunk sizes they show up as hex 800 and 801.
const std::string k2048(2048, 'a');
const std::string k2049(2049, 'b');

// Captures what is written to standard error while it lives.
class stderr_capture {
 public:
  stderr_capture() {
    // Flushed first, so that text still buffered for the real standard error does not end up in
    // the temporary file.
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = ::dup(2);
    ::dup2(::fileno(file_), 2);
  }
  ~stderr_capture() {
    // Must come first: descriptor 2 is a duplicate of its own, so closing file_ alone would leave
    // the rest of the test program writing to the temporary file.
    restore();
    std::fclose(file_);
  }
  // Ends the capture before reading, so output written after this call goes to the real standard
  // error again. A second call returns the same text, because restore() then does nothing and the
  // file is read from its start once more.
  std::string text() {
    restore();
    std::string s;
    // Descriptor 2 was duplicated from this file and shares its offset, which now stands behind
    // the last captured byte. Without the rewind the read would find nothing.
    std::rewind(file_);
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) s.append(buf, n);
    return s;
  }

 private:
  // Runs from both text() and the destructor. A negative saved_ means the original descriptor is
  // already back, which keeps the second call from using a closed descriptor.
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_ = -1;
};

// Runs one request through a handler and returns the exchange, so a test can look at the parse
// result, the bytes sent and the response state afterwards. The status check is an EXPECT because
// the fatal ASSERT macros need a function that returns void.
std::unique_ptr<wire::exchange> serve(std::string_view raw, handler_fn f) {
  auto h = wire::make_handler(std::move(f));
  auto x = wire::serve(h, raw);
  EXPECT_EQ(x->parsed.status, server::parse_status::ok) << raw;
  return x;
}

constexpr const char* kGet11 = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
constexpr const char* kGet10 = "GET / HTTP/1.0\r\n\r\n";
constexpr const char* kGet10KeepAlive = "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
constexpr const char* kHead11 = "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n";

// One row for run_cases(). The answer is compared as a whole, so the order of the header lines
// counts too: the handler's own lines sorted by name, then Date, then what the server adds.
struct framing_case {
  const char* name;
  const char* request;
  handler_fn handler;
  std::string answer;  // Date value masked
  // Whether the connection may carry another request after this answer.
  bool reuse;
};

// Failures do not stop the loop, so the remaining cases still run, and the trace puts the case
// name into each failure message.
void run_cases(const std::vector<framing_case>& cases) {
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    auto x = serve(t.request, t.handler);
    EXPECT_EQ(wire::mask_date(x->out), t.answer);
    EXPECT_EQ(x->resp.reuse(), t.reuse);
  }
}

// A body that fits the buffer is measured and gets a Content-Length. One byte more forces the
// header out before the total is known, so HTTP/1.1 switches to chunks and HTTP/1.0, which has
// none, marks the end of the body by closing.
TEST(ResponseFraming, BodyBufferDecidesBetweenLengthAndChunks) {
  run_cases({
      {"2048 bytes get a length", kGet11,
       [](response& w, server::request&) {
         w.header().set("Content-Type", "text/plain");
         EXPECT_TRUE(w.write(k2048).ok());
       },
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 2048\r\n\r\n" + k2048, true},
      {"2049 bytes in one write go out as one chunk", kGet11,
       [](response& w, server::request&) {
         w.header().set("Content-Type", "text/plain");
         // The whole write is reported as taken and leaves as a single chunk, 2049 being hex 801.
         // It is not cut at the buffer size.
         EXPECT_EQ(w.write(k2049).n, 2049u);
       },
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nTransfer-Encoding: chunked\r\n\r\n801\r\n" +
           k2049 + "\r\n0\r\n\r\n",
       true},
      {"2048 then 1 byte go out as two chunks", kGet11,
       [](response& w, server::request&) {
         w.header().set("Content-Type", "text/plain");
         // Fills the buffer exactly, which does not send anything yet. The next byte pushes these
         // 2048 out as chunk 800, and that byte itself follows as chunk 1 at the end.
         w.write(k2048);
         w.write("z");
       },
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
           k2048 + "\r\n1\r\nz\r\n0\r\n\r\n",
       true},
      {"small writes that pass 2048 fill the buffer before a chunk goes", kGet11,
       [](response& w, server::request&) {
         w.header().set("Content-Type", "text/plain");
         // The second write tops up the buffer with 48 of its 100 bytes, since 2000 + 48 = 2048,
         // and that leaves as chunk 800. The other 52 bytes, hex 34, stay buffered until the end.
         w.write(std::string(2000, 'a'));
         w.write(std::string(100, 'b'));
       },
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
           std::string(2000, 'a') + std::string(48, 'b') + "\r\n34\r\n" + std::string(52, 'b') + "\r\n0\r\n\r\n",
       true},
      {"HTTP/1.0 with an unknown length: no framing, close", kGet10,
       [](response& w, server::request&) {
         w.header().set("Content-Type", "text/plain");
         w.write(k2049);
       },
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\n\r\n" + k2049, false},
      {"HTTP/1.0 keep-alive with an unknown length still closes", kGet10KeepAlive,
       [](response& w, server::request&) {
         // The request asked for keep-alive, but with no length and no chunks the client can tell
         // the end of the body only by the close. So no keep-alive line is sent and the connection
         // is not reused.
         w.header().set("Content-Type", "text/plain");
         w.write(k2049);
       },
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\n\r\n" + k2049, false},
      {"HEAD: the length of what was written, no body", kHead11,
       [](response& w, server::request&) { EXPECT_EQ(w.write("hello").n, 5u); },
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n",
       true},
      {"HEAD with nothing written has no length", kHead11, [](response&, server::request&) {},
       "HTTP/1.1 200 OK\r\nDate: <date>\r\n\r\n", true},
      {"HEAD with a long body is neither chunked nor sent", kHead11,
       [](response& w, server::request&) {
         w.header().set("Content-Type", "text/plain");
         // The body outgrows the buffer, so its length is unknown when the header is decided. With
         // HEAD no body follows, so neither a length nor a coding line is needed and the
         // connection stays usable.
         w.write(k2049);
       },
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\n\r\n", true},
      {"HTTP/1.2 is answered as 1.1", "GET / HTTP/1.2\r\nHost: h\r\n\r\n",
       [](response& w, server::request&) {
         w.header().set("Content-Type", "text/plain");
         w.write(k2049);
       },
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nTransfer-Encoding: chunked\r\n\r\n801\r\n" +
           k2049 + "\r\n0\r\n\r\n",
       true},
  });
}

// A status with no body still needs Content-Length: 0 on GET, or the client would wait for a body.
// On HEAD an unwritten body says nothing about what GET would send, so the line is left out.
TEST(ResponseFraming, RecoveryAnswerHasAZeroLengthAndNoBody) {
  auto x = serve(kGet11, [](response& w, server::request&) { w.write_header(500); });
  // Counted by hand: 36 bytes of status line, 37 of Date line, 19 of Content-Length line and 2 for
  // the blank line make 94. This also pins the length of the date, which the masked comparison
  // below cannot see.
  EXPECT_EQ(x->out.size(), 94u);
  EXPECT_EQ(wire::mask_date(x->out), "HTTP/1.1 500 Internal Server Error\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(x->resp.reuse());
  auto head = serve(kHead11, [](response& w, server::request&) { w.write_header(500); });
  EXPECT_EQ(wire::mask_date(head->out), "HTTP/1.1 500 Internal Server Error\r\nDate: <date>\r\n\r\n");
}

// For these statuses the write is refused with an error and zero bytes taken, and both framing
// lines the handler set are dropped, since either would announce a body that never comes.
TEST(ResponseFraming, BodilessStatusesRefuseBodies) {
  for (int code : {204, 304, 101}) {
    SCOPED_TRACE(code);
    stderr_capture cap;  // a coding together with a length is reported
    server::write_result r;
    auto x = serve(kGet11, [&](response& w, server::request&) {
      w.header().set("Content-Type", "text/plain");
      w.header().set("Content-Length", "4");
      w.header().set("Transfer-Encoding", "chunked");
      w.header().set("Etag", "\"v1\"");
      w.write_header(code);
      r = w.write("body");
    });
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(r.err, "http: request method or response status code does not allow body");
    std::string status = code == 204 ? "204 No Content" : code == 304 ? "304 Not Modified" : "101 Switching Protocols";
    // 304 also drops Content-Type; 1xx and 204 keep it.
    std::string type = code == 304 ? "" : "Content-Type: text/plain\r\n";
    EXPECT_EQ(wire::mask_date(x->out), "HTTP/1.1 " + status + "\r\n" + type + "Etag: \"v1\"\r\nDate: <date>\r\n\r\n");
    // The handler declared 4 bytes and sent none, yet the connection stays usable: the declaration
    // does not count for a status that has no body.
    EXPECT_TRUE(x->resp.reuse());
  }
}

// Each case declares 5 bytes. A write that would pass the declared total is refused whole and not
// cut: of ten bytes none is sent, and after "abcd" the "ef" is refused because 4 + 2 > 5. Whenever
// the client is left waiting for missing bytes, the connection cannot be reused.
TEST(ResponseFraming, HandlerLengthAgainstWhatWasWritten) {
  struct tc {
    const char* name;
    std::vector<std::string> writes;
    std::vector<std::string_view> errors;
    std::string body;
    bool reuse;
  } cases[] = {
      {"exact", {"ab", "cde"}, {"", ""}, "abcde", true},
      {"fewer", {"abc"}, {""}, "abc", false},
      {"more in one write", {"abcdefghij"}, {"http: wrote more than the declared Content-Length"}, "", false},
      {"more in the second write", {"abcd", "ef"}, {"", "http: wrote more than the declared Content-Length"}, "abcd",
       false},
      // A refused write still counts, so the declared length can no longer be met.
      {"more, then as many as declared", {"abcdefghij", "abcde"},
       {"http: wrote more than the declared Content-Length", "http: wrote more than the declared Content-Length"}, "",
       false},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    std::vector<std::string_view> errors;
    auto x = serve(kGet11, [&](response& w, server::request&) {
      w.header().set("Content-Length", "5");
      w.header().set("Content-Type", "text/plain");
      for (const auto& s : t.writes) errors.push_back(w.write(s).err);
    });
    EXPECT_EQ(errors, t.errors);
    EXPECT_EQ(wire::mask_date(x->out),
              "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\nDate: <date>\r\n\r\n" + t.body);
    EXPECT_EQ(x->resp.reuse(), t.reuse);
  }
}

// Only 3 of 100 declared bytes are written, which would end the connection on GET. A HEAD answer
// carries no body, so the client waits for nothing, and the declared length goes out unchanged as
// information.
TEST(ResponseFraming, HeadAnswerWithAShortHandlerLengthStaysOpen) {
  auto x = serve(kHead11, [](response& w, server::request&) {
    w.header().set("Content-Length", "100");
    w.write("abc");
  });
  EXPECT_EQ(wire::mask_date(x->out), "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nDate: <date>\r\n"
                                     "Content-Type: text/plain; charset=utf-8\r\n\r\n");
  EXPECT_TRUE(x->resp.reuse());
}

// A value that is no length is reported and dropped, and the server sends the length it measured,
// here 2. A sign in front of digits is accepted and the text is sent as the handler wrote it.
// 9223372036854775808 is 2 to the power 63, one more than a signed 64-bit number holds.
TEST(ResponseFraming, InvalidHandlerLengthIsReportedAndNotSent) {
  struct tc {
    const char* value;
    const char* notice;  // "" when the value is a length
    const char* line;    // the Content-Length line sent
  } cases[] = {
      {"abc", "http: invalid Content-Length of \"abc\"\n", "Content-Length: 2\r\n"},
      {"-1", "http: invalid Content-Length of \"-1\"\n", "Content-Length: 2\r\n"},
      {"--0", "http: invalid Content-Length of \"--0\"\n", "Content-Length: 2\r\n"},
      {"+-2", "http: invalid Content-Length of \"+-2\"\n", "Content-Length: 2\r\n"},
      {" 2", "http: invalid Content-Length of \" 2\"\n", "Content-Length: 2\r\n"},
      {"9223372036854775808", "http: invalid Content-Length of \"9223372036854775808\"\n", "Content-Length: 2\r\n"},
      {"a\"b\\\n\x01\xff", "http: invalid Content-Length of \"a\\\"b\\\\\\n\\x01\\xff\"\n", "Content-Length: 2\r\n"},
      {"+2", "", "Content-Length: +2\r\n"},
      {"-0", "", "Content-Length: -0\r\n"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.value);
    stderr_capture cap;
    auto x = serve(kGet11, [&](response& w, server::request&) {
      w.header().set("Content-Type", "text/plain");
      w.header().set("Content-Length", t.value);
      w.write("ok");
    });
    std::string err = cap.text();
    if (*t.notice) {
      // "YYYY/MM/DD hh:mm:ss " then the text.
      ASSERT_EQ(err.size(), 20 + std::string(t.notice).size()) << err;
      // The size test before this is an ASSERT because substr(20) throws when the string is
      // shorter than the time prefix.
      EXPECT_EQ(err.substr(20), t.notice);
      EXPECT_EQ(err[4], '/');
      // The position tells whose line it is: the measured length stands after Date with the
      // server's lines, while an accepted handler value stays before Date in the sorted block, as
      // the other branch expects.
      EXPECT_EQ(wire::mask_date(x->out),
                std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\n") + t.line + "\r\nok");
      EXPECT_TRUE(x->resp.reuse());
    } else {
      EXPECT_EQ(err, "");
      // "-0" declares 0 bytes, so the write of two is refused.
      bool zero = std::string(t.value) == "-0";
      EXPECT_EQ(wire::mask_date(x->out), std::string("HTTP/1.1 200 OK\r\n") + t.line +
                                             "Content-Type: text/plain\r\nDate: <date>\r\n\r\n" + (zero ? "" : "ok"));
      // With "-0" the refused two bytes still count as written against a declared zero, so the
      // connection is given up. With "+2" the body matches the declaration.
      EXPECT_EQ(x->resp.reuse(), !zero);
    }
  }
}

// Names are set out of order to show the sorting. A line with an unusable name is left out as a
// whole, while a value is kept and repaired.
TEST(ResponseHeaderBlock, LinesSortedNamesCheckedValuesCleaned) {
  auto x = serve(kGet11, [](response& w, server::request&) {
    auto& h = w.header();
    h.set("X-Zeta", "z");
    h.add("X-Multi", "first");
    h.add("X-Multi", "second");
    h.set("Content-Type", "text/plain");
    // This name and the next three cannot be header names: a space, no characters at all, bytes
    // outside ASCII and a colon, which would end the name early.
    h.set("Bad Name", "dropped");
    h.set("", "dropped");
    h.set("X-\xc3\xa9", "dropped");
    h.set("X:Colon", "dropped");
    // The CR and the LF each turn into one space, which gives the two spaces in the expected line.
    // Sent as they are, they would start a new header line of their own.
    h.set("X-Split", "a\r\nSet-Cookie: evil=1");
    h.set("X-Trim", " \t\r\n padded \n\r\t ");
    // One value that is empty still gives a line with nothing after the colon. The name below has
    // no values at all and gives no line.
    h.set("A-Lower", "");
    h.set_empty("X-No-Values");
    w.write("hi");
  });
  EXPECT_EQ(wire::mask_date(x->out),
            "HTTP/1.1 200 OK\r\n"
            "A-Lower: \r\n"
            "Content-Type: text/plain\r\n"
            "X-Multi: first\r\n"
            "X-Multi: second\r\n"
            "X-Split: a  Set-Cookie: evil=1\r\n"
            "X-Trim: padded\r\n"
            "X-Zeta: z\r\n"
            "Date: <date>\r\n"
            "Content-Length: 2\r\n"
            "\r\n"
            "hi");
}

// The breaks sit at index 7 of 9 bytes, 8 of 17, 14 of 16 and 17 of 20, so a search that looks at
// eight bytes at a time is tested in its first step, its later steps and its tail. Other control
// bytes pass through, and breaks at the ends are trimmed away like spaces.
TEST(ResponseHeaderBlock, LineBreaksAnywhereInAValueBecomeSpaces) {
  struct tc {
    std::string value;
    std::string sent;
  } cases[] = {
      {"a\rb", "a b"},
      {"abcdefg\nh", "abcdefg h"},                            // in the first eight bytes
      {"abcdefgh\rijklmnop", "abcdefgh ijklmnop"},            // in the second eight
      {"0123456789abcd\nf", "0123456789abcd f"},              // in the last eight only
      {std::string(17, 'a') + "\nbb", std::string(17, 'a') + " bb"},
      {"a\tb\x01c\x0b" + std::string(9, 'd'), "a\tb\x01c\x0b" + std::string(9, 'd')},  // low bytes but no break
      {"tab\tonly", "tab\tonly"},
      {"\r\n in \r\n", "in"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.value);
    auto x = serve(kGet11, [&](response& w, server::request&) { w.header().set("X-V", t.value); });
    EXPECT_EQ(wire::mask_date(x->out),
              "HTTP/1.1 200 OK\r\nX-V: " + t.sent + "\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
  }
}

// Codes without a known phrase get "status code N" in its place, so the line always has a third
// part. An HTTP/1.0 request is answered as 1.0, while 1.2 is answered as 1.1.
TEST(ResponseHeaderBlock, StatusLineWithAndWithoutPhrase) {
  struct tc {
    const char* request;
    int code;
    const char* line;
  } cases[] = {
      {kGet11, 200, "HTTP/1.1 200 OK\r\n"},
      {kGet11, 301, "HTTP/1.1 301 Moved Permanently\r\n"},
      {kGet11, 307, "HTTP/1.1 307 Temporary Redirect\r\n"},
      {kGet11, 404, "HTTP/1.1 404 Not Found\r\n"},
      {kGet11, 417, "HTTP/1.1 417 Expectation Failed\r\n"},
      {kGet11, 500, "HTTP/1.1 500 Internal Server Error\r\n"},
      {kGet11, 299, "HTTP/1.1 299 status code 299\r\n"},
      {kGet11, 413, "HTTP/1.1 413 Content Too Large\r\n"},
      {kGet11, 999, "HTTP/1.1 999 status code 999\r\n"},
      {kGet10, 404, "HTTP/1.0 404 Not Found\r\n"},
      {"GET / HTTP/1.2\r\nHost: h\r\n\r\n", 200, "HTTP/1.1 200 OK\r\n"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.code);
    auto x = serve(t.request, [&](response& w, server::request&) { w.write_header(t.code); });
    // Only as many bytes as the expected line are compared, its line break included, so the
    // changing Date behind it needs no mask.
    EXPECT_EQ(x->out.substr(0, std::string(t.line).size()), t.line);
  }
}

// The handler's value is sent even though it is no date, and the server adds no second line. The
// text is fixed, so the raw output can be compared.
TEST(ResponseHeaderBlock, HandlerDateReplacesTheServerDate) {
  auto x = serve(kGet11, [](response& w, server::request&) { w.header().set("Date", "yesterday"); });
  EXPECT_EQ(x->out, "HTTP/1.1 200 OK\r\nDate: yesterday\r\nContent-Length: 0\r\n\r\n");
}

// The leading bytes decide: white space before a tag is skipped and the case of the tag does not
// matter. A NUL byte makes the body binary, which is why that case passes its length of 5; a plain
// literal would end at the NUL. JSON has no type of its own here and counts as text.
TEST(ResponseHeaderBlock, ContentDetectionForBodiesWithoutAType) {
  struct tc {
    std::string body;
    const char* type;
  } cases[] = {
      {"plain words", "text/plain; charset=utf-8"},
      {" \n\t<!DOCTYPE html><p>x", "text/html; charset=utf-8"},
      {"<HTML><body>", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {std::string("ab\0cd", 5), "application/octet-stream"},
      {"{\"json\":true}", "text/plain; charset=utf-8"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.body);
    EXPECT_EQ(server::detect_content_type(t.body), t.type);
  }
  // With a Content-Encoding set, no type is detected, because the bytes seen are the encoded ones
  // and would describe the coding instead of the content.
  auto encoded = serve(kGet11, [](response& w, server::request&) {
    w.header().set("Content-Encoding", "gzip");
    w.write("xyz");
  });
  EXPECT_EQ(wire::mask_date(encoded->out),
            "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nDate: <date>\r\nContent-Length: 3\r\n\r\nxyz");
}

TEST(ResponseHeaderBlock, HandlerTransferCodings) {
  run_cases({
      {"identity: the body ends with the connection", kGet11,
       [](response& w, server::request&) {
         // Identity asks for a body without framing, even though these two bytes would fit the
         // buffer and could be measured. The end of the body is then the close, and the handler's
         // coding line itself is not sent.
         w.header().set("Transfer-Encoding", "identity");
         w.header().set("Content-Type", "text/plain");
         w.write("hi");
       },
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nConnection: close\r\n\r\nhi", false},
      {"chunked: replaced by the server's own line", kGet11,
       [](response& w, server::request&) {
         // Forces chunks for a body that would otherwise get Content-Length: 2. The line appears
         // after Date, so it is the server's and not a copy of the handler's, which would
         // otherwise stand there twice.
         w.header().set("Transfer-Encoding", "chunked");
         w.header().set("Content-Type", "text/plain");
         w.write("hi");
       },
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n"
       "\r\n",
       true},
      {"chunked with nothing written: the terminator alone", kGet11,
       [](response& w, server::request&) { w.header().set("Transfer-Encoding", "chunked"); },
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", true},
      {"chunked on HTTP/1.0: no framing, close", kGet10,
       [](response& w, server::request&) {
         // The chunked line is dropped because HTTP/1.0 knows no chunks. The answer also has no
         // detected Content-Type, although none was set: a transfer coding set by the handler
         // turns detection off.
         w.header().set("Transfer-Encoding", "chunked");
         w.write("hi");
       },
       "HTTP/1.0 200 OK\r\nDate: <date>\r\n\r\nhi", false},
  });
}

// A message must not carry both a coding and a length, so the coding wins and the notice names
// both values. The handler's gzip line stays, and the server adds its own chunked line, which
// marks the end of the body and so keeps the connection usable.
TEST(ResponseHeaderBlock, CodingWithALengthDropsTheLength) {
  stderr_capture cap;
  auto x = serve(kGet11, [](response& w, server::request&) {
    w.header().set("Transfer-Encoding", "gzip");
    w.header().set("Content-Length", "2");
    w.header().set("Content-Type", "text/plain");
    w.write("hi");
  });
  std::string err = cap.text();
  EXPECT_NE(err.find("\"gzip\""), std::string::npos) << err;
  EXPECT_NE(err.find(" 2"), std::string::npos) << err;
  EXPECT_EQ(wire::mask_date(x->out),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: gzip\r\nDate: <date>\r\n"
            "Transfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n");
  EXPECT_TRUE(x->resp.reuse());
}

// HTTP/1.0 stays open only when asked to and when the end of the answer is known, and then the
// server says so in a line of its own. For keep-alive on 1.0 just the first Connection line
// counts, while close on 1.1 is found in later lines and inside lists, in either case, but only as
// a whole word: "closed" does not match.
TEST(ResponseConnection, KeepOrCloseByRequestAndHandler) {
  run_cases({
      {"1.0 keep-alive with a length", kGet10KeepAlive, [](response& w, server::request&) { w.write("x"); },
       "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 1\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: keep-alive\r\n\r\nx",
       true},
      {"1.0 keep-alive with a bodiless status", kGet10KeepAlive,
       [](response& w, server::request&) { w.write_header(204); },
       "HTTP/1.0 204 No Content\r\nDate: <date>\r\nConnection: keep-alive\r\n\r\n", true},
      {"1.0 keep-alive HEAD with nothing written", "HEAD / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       [](response&, server::request&) {}, "HTTP/1.0 200 OK\r\nDate: <date>\r\nConnection: keep-alive\r\n\r\n", true},
      {"1.0 keep-alive with the handler's own Connection line", kGet10KeepAlive,
       [](response& w, server::request&) { w.header().set("Connection", "keep-alive"); },
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", true},
      {"1.0 without keep-alive", kGet10, [](response&, server::request&) {},
       "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", false},
      {"1.0 keep-alive as the second line only", "GET / HTTP/1.0\r\nConnection: x\r\nConnection: keep-alive\r\n\r\n",
       [](response&, server::request&) {}, "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", false},
      {"1.1 close among others", "GET / HTTP/1.1\r\nHost: h\r\nConnection: foo, Close\r\n\r\n",
       [](response&, server::request&) {},
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false},
      {"1.1 close in a later line", "GET / HTTP/1.1\r\nHost: h\r\nConnection: foo\r\nConnection: close\r\n\r\n",
       [](response&, server::request&) {},
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false},
      {"1.1 closed-ish token is no close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: closed\r\n\r\n",
       [](response&, server::request&) {}, "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", true},
      {"handler asks to close", kGet11, [](response& w, server::request&) { w.header().set("Connection", "close"); },
       "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", false},
      {"the 417 answer: the handler's close line before the Date", kGet11,
       [](response& w, server::request&) {
         // The server closes as the handler asks and does not repeat the line. As a handler line
         // it is sorted into the block before Date.
         w.header().set("Connection", "close");
         w.write_header(417);
       },
       "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", false},
      {"handler's other Connection line is replaced on close",
       "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       [](response& w, server::request&) { w.header().set("Connection", "keep-alive"); },
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false},
      {"a switch of protocols keeps its Connection line",
       "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       [](response& w, server::request&) {
         // A switch of protocols needs three things together: status 101, an Upgrade line and the
         // word upgrade in Connection. Then the handler's Connection line survives even though the
         // request asked to close, since replacing it would break the switch.
         w.header().set("Upgrade", "x");
         w.header().set("Connection", "Upgrade");
         w.write_header(101);
       },
       "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: x\r\nDate: <date>\r\n\r\n", false},
      {"Upgrade in a later Connection value", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       [](response& w, server::request&) {
         w.header().set("Upgrade", "x");
         w.header().add("Connection", "foo");
         // The word is found although it is in the second value, second in its list and in lower
         // case. Both Connection lines are then sent unchanged.
         w.header().add("Connection", "keep-alive, upgrade");
         w.write_header(101);
       },
       "HTTP/1.1 101 Switching Protocols\r\nConnection: foo\r\nConnection: keep-alive, upgrade\r\nUpgrade: x\r\n"
       "Date: <date>\r\n\r\n",
       false},
      {"101 without Upgrade is no switch", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       [](response& w, server::request&) {
         // With no Upgrade line the answer is treated like any other on a closing connection, so
         // this line is replaced by Connection: close.
         w.header().set("Connection", "Upgrade");
         w.write_header(101);
       },
       "HTTP/1.1 101 Switching Protocols\r\nDate: <date>\r\nConnection: close\r\n\r\n", false},
      {"the HTTP/2 preface closes", "PRI * HTTP/2.0\r\n\r\n",
       [](response& w, server::request&) { w.write_header(404); },
       "HTTP/1.1 404 Not Found\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false},
  });
}

// The status call fixes the header as it stands at that moment. The block itself is written later,
// at the end or when the body overflows, so later changes to the live map must not reach it.
TEST(ResponseSnapshot, HeaderChangesAfterTheStatusAreNotSent) {
  run_cases({
      {"accessed before the status", kGet11,
       [](response& w, server::request&) {
         // The reference is taken before the status and used after it, so changes made through it
         // must be kept out just like those made through a fresh header() call.
         auto& h = w.header();
         h.set("X-Before", "1");
         w.write_header(200);
         h.set("X-After", "2");
         h.del("X-Before");
         w.header().set("X-Later", "3");
       },
       "HTTP/1.1 200 OK\r\nX-Before: 1\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", true},
      {"first accessed after the status", kGet11,
       [](response& w, server::request&) {
         w.write_header(200);
         w.header().set("X-After", "2");
       },
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", true},
      {"a length set after the status neither declares nor is sent", kGet11,
       [](response& w, server::request&) {
         w.header().set("Content-Type", "text/plain");
         w.write_header(200);
         // Had this length counted, the write of three bytes would be refused as too long. The
         // write passes, and the measured 3 is sent.
         w.header().set("Content-Length", "1");
         w.write("abc");
       },
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 3\r\n\r\nabc", true},
      {"changed after the status, then a body that outgrows the buffer", kGet11,
       [](response& w, server::request&) {
         w.header().set("Content-Type", "text/plain");
         w.write_header(200);
         // The write below overflows the buffer and so causes the header to be written after these
         // two changes. It must still show the type that was deleted here and use chunks in spite
         // of the identity coding.
         w.header().del("Content-Type");
         w.header().set("Transfer-Encoding", "identity");
         w.write(k2049);
       },
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nTransfer-Encoding: chunked\r\n\r\n801\r\n" +
           k2049 + "\r\n0\r\n\r\n",
       true},
  });
}

// One case for each call that can change a map. A changing call that forgot to save the old
// content first would show up here as a wrong or missing X-Before line. The last two cases leave
// the live map empty.
TEST(ResponseSnapshot, EveryKindOfChangeAfterTheStatusLeavesWhatIsSent) {
  struct tc {
    const char* name;
    std::function<void(server::header_map&)> change;
  } cases[] = {
      {"set", [](server::header_map& h) { h.set("X-Before", "changed"); }},
      {"add", [](server::header_map& h) { h.add("X-Before", "2"); }},
      {"set empty", [](server::header_map& h) { h.set_empty("X-Before"); }},
      {"delete", [](server::header_map& h) { h.del("X-Before"); }},
      {"clear", [](server::header_map& h) { h.clear(); }},
      {"assign", [](server::header_map& h) { h.assign(server::header_map()); }},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    auto x = serve(kGet11, [&](response& w, server::request&) {
      w.header().set("X-Before", "1");
      w.write_header(200);
      t.change(w.header());
    });
    EXPECT_EQ(wire::mask_date(x->out), "HTTP/1.1 200 OK\r\nX-Before: 1\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
  }
}

// Leaving lines out of a 304 answer works on what is sent and not on the map, so code that looks
// at the header after the answer still sees what the handler set.
TEST(ResponseSnapshot, RemovalsLeaveTheLiveMapAsTheHandlerSetIt) {
  stderr_capture cap;
  auto x = serve(kGet11, [](response& w, server::request&) {
    w.header().set("Content-Length", "4");
    w.header().set("Transfer-Encoding", "chunked");
    w.header().set("Content-Type", "text/plain");
    w.write_header(304);
  });
  // Sent without the three, yet the handler's map still holds them.
  EXPECT_EQ(wire::mask_date(x->out), "HTTP/1.1 304 Not Modified\r\nDate: <date>\r\n\r\n");
  // Read after the answer is complete: header() still returns the live map then.
  EXPECT_EQ(x->resp.header().get("Content-Length"), "4");
  EXPECT_EQ(x->resp.header().get("Content-Type"), "text/plain");
}

TEST(ResponseStatus, SecondStatusIsIgnoredWithANotice) {
  stderr_capture cap;
  int line = 0;
  auto x = serve(kGet11, [&](response& w, server::request&) {
    w.write_header(404);
    // The notice names the place of the ignored call, so that call must stay on the line directly
    // below this one. Anything put between them, even a comment, makes the expected number wrong.
    line = __LINE__ + 1;
    w.write_header(500);
  });
  std::string err = cap.text();
  EXPECT_NE(err.find("response_test.cpp:" + std::to_string(line) + ")"), std::string::npos) << err;
  // Exactly one line break means one notice, for the second status alone.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(x->out.substr(0, 24), "HTTP/1.1 404 Not Found\r\n");
}

// The response is driven directly here, so that the exception reaches the test and the same object
// can be used again after it. 99 and 1000 lie just outside the accepted range of 100 to 999.
TEST(ResponseStatus, CodeOutsideTheRangeFailsTheRequest) {
  for (int code : {0, 99, 1000, -200}) {
    response w;
    std::string out;
    server::request r;
    w.start(r, out);
    try {
      w.write_header(code);
      ADD_FAILURE() << "no failure for " << code;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(std::to_string(code)), std::string::npos) << e.what();
    }
    // The code is checked before anything is written, so the failed call leaves no bytes behind.
    EXPECT_EQ(out, "");
    // No status was set: the next one is taken.
    w.write_header(404);
    // A status alone writes nothing yet, because the length of the body is still open. finish()
    // settles it and puts the header into out.
    w.finish();
    EXPECT_EQ(out.substr(0, 24), "HTTP/1.1 404 Not Found\r\n");
  }
}

// Interim answers go out during the call and carry the handler's lines, without Date, without the
// two framing lines and without unusable names. They do not fix the header: the map stays open to
// changes, and Link and Content-Length appear again in the final answer.
TEST(ResponseInterim, SentAtOnceWithTheHandlerLinesAndTheMapKept) {
  auto x = serve(kGet11, [](response& w, server::request&) {
    w.header().set("Link", "</a.css>; rel=preload");
    w.header().set("Content-Length", "2");
    w.header().set("Transfer-Encoding", "x");
    w.header().set("Bad Name", "x");
    w.write_header(103);
    // Removed before the final status, where a coding would win over the length of 2. That the
    // change takes effect shows that the 103 did not freeze the map.
    w.header().del("Transfer-Encoding");
    w.write_header(199);
    w.write_header(200);
    w.write("ok");
  });
  std::string want =
      "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
      "HTTP/1.1 199 status code 199\r\nLink: </a.css>; rel=preload\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nLink: </a.css>; rel=preload\r\nDate: <date>\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\nok";
  std::string got = x->out;
  auto p = got.find("\r\nDate: ");
  ASSERT_NE(p, std::string::npos);
  // Masked by hand: 8 is the length of the text searched for and 29 that of the date. Interim
  // answers have no Date, so the first match is in the final header. Without the ASSERT, a failed
  // search would let p + 8 wrap around to 7 and change the wrong bytes.
  got.replace(p + 8, 29, "<date>");
  EXPECT_EQ(got, want);
  EXPECT_TRUE(x->resp.reuse());
}

TEST(ResponseInterim, VersionOfTheStatusLineFollowsTheRequest) {
  auto x = serve(kGet10KeepAlive, [](response& w, server::request&) { w.write_header(100); });
  // The interim answer takes 25 bytes, and the "HT" behind it is the start of the final answer. So
  // the 100 has no header lines, and nothing stands between the two.
  EXPECT_EQ(x->out.substr(0, 27), "HTTP/1.0 100 Continue\r\n\r\nHT");
}

// The flag says that a 100 may still be sent. An empty write clears it although it adds no bytes,
// and so does an explicit 100. A final status alone or another interim status leaves it set.
TEST(ResponseContinue, FlagIsClearedByTheFirstWriteOrAnInterim100) {
  struct tc {
    const char* name;
    std::function<void(response&)> act;
    bool still_set;
  } cases[] = {
      {"nothing", [](response&) {}, true},
      {"empty write", [](response& w) { w.write(""); }, false},
      {"status only", [](response& w) { w.write_header(200); }, true},
      {"interim 100", [](response& w) { w.write_header(100); }, false},
      {"interim 103", [](response& w) { w.write_header(103); }, true},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    response w;
    std::string out;
    server::request r;
    w.start(r, out);
    w.set_can_send_100();
    t.act(w);
    EXPECT_EQ(w.take_can_send_100(), t.still_set);
    // Taking the flag also clears it, so a second caller cannot act on it again.
    EXPECT_FALSE(w.take_can_send_100());
  }
}

// Serves a request that carries a body the handler does not read, with the connection's
// side played by `drop`: it answers unread_body_pending() as the connection would.
struct unread_result {
  // Whether the response asked, after the handler returned, for a decision on the unread body. If
  // false, the outcome given to serve_unread() was not used.
  bool pending;
  std::string answer;
  bool reuse;
  // Read next to reuse because a closing connection may or may not ask for the half-close.
  bool half_close;
};
// The order matters: the handler runs first, then the response is asked whether a body is pending,
// and the outcome is set before finish(), which still has to put a Connection line into the answer
// where one is needed.
unread_result serve_unread(std::string_view raw, response::unread_body outcome, handler_fn f = {},
                           bool continue_wrapped = false) {
  auto x = std::make_unique<wire::exchange>();
  x->input.assign(raw);
  x->parsed = server::parse_request(x->input.data(), x->input.size(), x->req);
  EXPECT_EQ(x->parsed.status, server::parse_status::ok);
  x->resp.start(x->req, x->out);
  if (continue_wrapped) x->resp.set_continue_body_unread(true);
  // The default argument is an empty function, and calling that would throw.
  if (f) f(x->resp, x->req);
  unread_result r{};
  r.pending = x->resp.unread_body_pending();
  if (r.pending) x->resp.set_unread_body(outcome);
  x->resp.finish();
  r.answer = wire::mask_date(x->out);
  r.reuse = x->resp.reuse();
  r.half_close = x->resp.half_close();
  return r;
}

// Only a drained body keeps the connection. Too large and failed both close it, but only too large
// asks for the half-close. When the request has no body or the connection closes anyway, nothing
// is pending, so the too_large given in those two cases has no effect.
TEST(ResponseUnreadBody, OutcomeShapesTheAnswerAndTheReuse) {
  using u = response::unread_body;
  const std::string post = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n";
  const std::string ok = "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n";
  const std::string closing = "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  struct tc {
    const char* name;
    std::string request;
    u outcome;
    bool pending;
    std::string answer;
    bool reuse, half_close;
  } cases[] = {
      {"drained", post, u::drained, true, ok, true, false},
      {"too large", post, u::too_large, true, closing, false, true},
      {"failed while dropping", post, u::failed, true, closing, false, false},
      {"chunked body drained", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", u::drained, true, ok,
       true, false},
      {"no body", "POST / HTTP/1.1\r\nHost: h\r\n\r\n", u::too_large, false, ok, true, false},
      {"close request: not dropped", "POST / HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 10\r\n\r\n",
       u::too_large, false, closing, false, false},
      {"HTTP/1.0 too large: Connection: close whatever the version",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 10\r\n\r\n", u::too_large, true,
       "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false, true},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    auto r = serve_unread(t.request, t.outcome);
    EXPECT_EQ(r.pending, t.pending);
    EXPECT_EQ(r.answer, t.answer);
    EXPECT_EQ(r.reuse, t.reuse);
    EXPECT_EQ(r.half_close, t.half_close);
  }
}

// The outcome comes after the handler has set keep-alive, and it wins: the handler's line is taken
// out of the sorted block and the server's close line is sent in its place.
TEST(ResponseUnreadBody, TooLargeReplacesTheHandlerConnectionLine) {
  auto r = serve_unread("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n", response::unread_body::too_large,
                        [](response& w, server::request&) {
                          w.header().set("Connection", "keep-alive");
                          w.write("18 bytes of answer");
                        });
  EXPECT_TRUE(r.pending);
  EXPECT_EQ(r.answer,
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 18\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n18 bytes of answer");
}

// The first write overflows the buffer, so the header is decided before the fate of the request
// body is known. The close line still has to appear in that header, in front of the coding line.
TEST(ResponseUnreadBody, OutcomeReachesAHeaderDecidedWhileTheHandlerRan) {
  auto r = serve_unread("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n", response::unread_body::too_large,
                        [](response& w, server::request&) {
                          w.header().set("Content-Type", "text/plain");
                          w.write(k2049);
                          w.write("tail");
                        });
  EXPECT_TRUE(r.pending);
  EXPECT_EQ(r.answer,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nConnection: close\r\n"
            "Transfer-Encoding: chunked\r\n\r\n801\r\n" +
                k2049 + "\r\n4\r\ntail\r\n0\r\n\r\n");
  EXPECT_FALSE(r.reuse);
}

// Shows the late outcome step by step. The header and the first chunk are already in out when the
// body fails, and finish() then inserts the close line between the Date and type lines and the
// coding line. This works only while those bytes are still in out.
TEST(ResponseUnreadBody, HeaderWrittenWhileTheHandlerRunsIsInPlaceAtOnce) {
  std::string raw = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n";
  server::request r;
  ASSERT_EQ(server::parse_request(raw.data(), raw.size(), r).status, server::parse_status::ok);
  response w;
  // Bytes already in the output move the header away from position 0, so the place for the
  // insertion must be counted from where this header starts.
  std::string out = "interim bytes|";
  w.start(r, out);
  w.write(k2049);
  w.header().set("X-Late", "not sent");
  const std::string head = "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\n";
  const std::string chunk = "Transfer-Encoding: chunked\r\n\r\n801\r\n" + k2049 + "\r\n";
  EXPECT_EQ(wire::mask_date(out), "interim bytes|" + head + chunk);
  ASSERT_TRUE(w.unread_body_pending());
  w.set_unread_body(response::unread_body::failed);
  w.finish();
  EXPECT_EQ(wire::mask_date(out), "interim bytes|" + head + "Connection: close\r\n" + chunk + "0\r\n\r\n");
  EXPECT_FALSE(w.reuse());
  EXPECT_FALSE(w.half_close());
}

// A body whose 100 was never asked for may not be on its way at all, so waiting to drop it makes
// no sense. Nothing is pending, the too_large outcome is not applied, and the connection closes
// without the half-close.
TEST(ResponseUnreadBody, ContinueBodyLeftUnreadClosesWithoutDropping) {
  auto r = serve_unread("POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n",
                        response::unread_body::too_large, {}, true);
  EXPECT_FALSE(r.pending);
  EXPECT_EQ(r.answer, "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_FALSE(r.reuse);
  EXPECT_FALSE(r.half_close);
}

TEST(ResponseUnreadBody, BodyClosedEarlyAfterTheAnswerClosesWithTheHalfClose) {
  auto x = serve("POST / HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 300000\r\n\r\n",
                 [](response&, server::request&) {});
  EXPECT_FALSE(x->resp.half_close());
  // Set after the answer is complete, unlike the other outcomes. The connection was closing
  // already because of the request, so the half-close is what changes here.
  x->resp.set_unread_body(response::unread_body::closed_early);
  EXPECT_FALSE(x->resp.reuse());
  EXPECT_TRUE(x->resp.half_close());
}

TEST(ResponseUnreadBody, RequestTooLargeBeforeTheStatusSetsTheHandlerLine) {
  // As the OPTIONS "*" answer does when its body passes its own limit.
  auto r = serve_unread("OPTIONS * HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n", response::unread_body::drained,
                        [](response& w, server::request&) {
                          // Marking before the status puts Connection: close into the handler's
                          // map, so it is sorted before Date. The decision on the body is then
                          // made, which is why nothing is pending and the drained outcome does not
                          // apply.
                          w.mark_too_large();
                          w.header().set("Content-Length", "0");
                          w.write_header(200);
                        });
  EXPECT_FALSE(r.pending);
  EXPECT_EQ(r.answer, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n");
  EXPECT_FALSE(r.reuse);
  EXPECT_TRUE(r.half_close);
}

// The first request leaves as much behind as it can: a close, a header line, a declared length of
// 9 and only 3 bytes written. If start() left one of these standing, the second answer would show
// it or lose the connection.
TEST(ResponseReuse, StorageIsReusedAcrossRequests) {
  // The same response object answers a second request without traces of the first.
  response w;
  std::string out;
  std::string raw1 = "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  std::string raw2 = kGet11;
  server::request r1, r2;
  ASSERT_EQ(server::parse_request(raw1.data(), raw1.size(), r1).status, server::parse_status::ok);
  ASSERT_EQ(server::parse_request(raw2.data(), raw2.size(), r2).status, server::parse_status::ok);
  w.start(r1, out);
  w.header().set("X-One", "1");
  w.header().set("Content-Length", "9");
  w.write_header(201);
  w.write("abc");
  w.finish();
  EXPECT_FALSE(w.reuse());
  // The response appends to out and does not empty it, so the test has to clear the first answer
  // away.
  out.clear();
  w.start(r2, out);
  w.header().set("X-Two", "2");
  w.write("hi");
  w.finish();
  EXPECT_EQ(wire::mask_date(out),
            "HTTP/1.1 200 OK\r\nX-Two: 2\r\nDate: <date>\r\nContent-Length: 2\r\nContent-Type: text/plain; "
            "charset=utf-8\r\n\r\nhi");
  EXPECT_TRUE(w.reuse());
}

// copy_before_change() only promises a copy. The first change makes it, just before the map is
// altered, so a map that is only read costs no copy at all.
TEST(HeaderMap, PromisedCopyIsMadeBeforeTheFirstChange) {
  struct tc {
    const char* name;
    std::function<void(server::header_map&)> change;  // empty: only read
    bool copied;
  } cases[] = {
      {"read only", {}, false},
      {"set", [](server::header_map& m) { m.set("B", "2"); }, true},
      {"add", [](server::header_map& m) { m.add("A", "3"); }, true},
      {"set empty", [](server::header_map& m) { m.set_empty("C"); }, true},
      {"del", [](server::header_map& m) { m.del("A"); }, true},
      {"clear", [](server::header_map& m) { m.clear(); }, true},
      {"assign", [](server::header_map& m) { m.assign(server::header_map()); }, true},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    server::header_map m, copy;
    m.add("A", "1");
    m.add("A", "2");
    // A marker: as long as "Old" is there the copy has not been made, and once it is made the old
    // content must be gone.
    copy.set("Old", "x");
    m.copy_before_change(&copy);
    EXPECT_TRUE(m.copy_pending());
    EXPECT_EQ(m.get("A"), "1");
    if (t.change) {
      t.change(m);
      // The promise ends with the first change. If it did not, the second add would save a map
      // that already holds "3", and the count of 2 below would fail.
      t.change(m);  // the second change leaves the copy as it is
    }
    EXPECT_EQ(m.copy_pending(), !t.copied);
    if (!t.copied) {
      EXPECT_EQ(copy.get("Old"), "x");
      continue;
    }
    EXPECT_FALSE(copy.has("Old"));
    ASSERT_NE(copy.find("A"), nullptr);
    EXPECT_EQ(copy.find("A")->count, 2u);
    EXPECT_EQ(copy.find("A")->values[1], "2");
    EXPECT_FALSE(copy.has("B"));
    EXPECT_FALSE(copy.has("C"));
  }
}

// set() replaces all values of a name, add() appends one, and get() returns the first. For a name
// without values get() returns an empty text, so has() is needed to tell it from a name that is
// missing.
TEST(HeaderMap, SetAddDeleteAndCopy) {
  server::header_map m;
  m.add("A", "1");
  m.add("A", "2");
  m.set("B", "x");
  m.set_empty("C");
  EXPECT_EQ(m.get("A"), "1");
  EXPECT_EQ(m.find("A")->count, 2u);
  EXPECT_TRUE(m.has("C"));
  EXPECT_EQ(m.get("C"), "");
  EXPECT_FALSE(m.has("a"));  // names are exact
  m.set("A", "3");
  EXPECT_EQ(m.find("A")->count, 1u);
  m.del("B");
  EXPECT_FALSE(m.has("B"));
  m.set("D", "d");  // takes the freed slot
  server::header_map copy;
  copy.set("Old", "gone");
  copy.assign(m);
  // Changed after the copy was taken: the copy must keep "3", so the two maps share no values.
  m.set("A", "changed");
  EXPECT_EQ(copy.get("A"), "3");
  EXPECT_FALSE(copy.has("Old"));
  EXPECT_TRUE(copy.has("C"));
  EXPECT_EQ(copy.get("D"), "d");
  m.clear();
  EXPECT_TRUE(m.empty());
  EXPECT_FALSE(m.has("A"));
}

// Besides the epoch, the cases are the last second of a year and 29 February 2000, a leap day
// because 2000 is divisible by 400 although it ends a century.
TEST(DateText, ImfFixdate) {
  struct tc {
    std::time_t t;
    const char* text;
  } cases[] = {
      {1723774512, "Fri, 16 Aug 2024 02:15:12 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {946684799, "Fri, 31 Dec 1999 23:59:59 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
  };
  for (const auto& t : cases) {
    char buf[server::date_len];
    server::format_http_date(t.t, buf);
    // The buffer has room for the date alone and no ending NUL, so the view is given its size.
    EXPECT_EQ(std::string_view(buf, sizeof buf), t.text);
  }
  std::string_view now = server::http_date_now();
  EXPECT_EQ(now.size(), 29u);
  // The current time cannot be compared, so only the length and the ending are checked: the last 4
  // of 29 characters start at index 25.
  EXPECT_EQ(now.substr(25), " GMT");
}

TEST(Quote, EscapesWhatDoesNotPrint) {
  struct tc {
    // A std::string and not a plain literal, so that the case with a NUL byte can give its length
    // of 3.
    std::string in;
    const char* out;
  } cases[] = {
      {"", "\"\""},
      {"plain 123", "\"plain 123\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\0\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xff\xc3", "\"\\xff\\xc3\""},
      {"\xc0\xaf", "\"\\xc0\\xaf\""},            // overlong
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},   // surrogate
      {"\xc2\xa0\xc2\x85", "\"\\u00a0\\u0085\""},  // no-break space, C1 control
      {"\xe2\x80\xa8\xef\xbb\xbf", "\"\\u2028\\ufeff\""},
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},  // private use
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& t : cases) EXPECT_EQ(server::quote(t.in), t.out) << t.in;
}

}  // namespace
