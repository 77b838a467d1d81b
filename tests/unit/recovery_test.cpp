// The recovery layer in memory: classification of broken connections, the masked request dump,
// the report writer, the stack text and its throw hook, and the layer's answers and reports.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "router/engine.hpp"
#include "router/mode.hpp"
#include "router/recovery.hpp"
#include "router/stacktrace.hpp"
#include "server/errors.hpp"
#include "wire.hpp"

namespace {

using router::context;
using server::net_op_error;
using server::syscall_error;
using server::wrapping_error;

// True when `s` has the shape `pattern`, where "#" stands for any decimal digit.
bool shaped(std::string_view s, std::string_view pattern) {
  // Equal lengths come first, so one index serves both texts. A pattern "##:##" takes "09:41" but
  // refuses "9:41" by its length alone.
  if (s.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (pattern[i] == '#' ? (s[i] < '0' || s[i] > '9') : s[i] != pattern[i]) return false;
  }
  return true;
}
// Two line feeds and the terminal escape for red text, 7 bytes. With the 20 of kStamp they make
// the 27 bytes that the broken-connection test cuts off by number.
const std::string kPrefix = "\n\n\x1b[31m";
const std::string kStamp = "####/##/## ##:##:## ";
// Follows kStamp in the report of an ordinary failure, which so carries its time twice; here a
// dash stands between date and time, as report_time writes it.
const std::string kHead = "[Recovery] ####/##/## - ##:##:## panic recovered:\n";

// Made without a throw, so the failure has no recorded frames. With EPIPE and the default call its
// text is "write: broken pipe".
std::exception_ptr sys(int err, const char* call = "write") {
  return std::make_exception_ptr(syscall_error(call, err));
}
// Puts `cause` under a network error with fixed operation, protocol and addresses. A null cause is
// a case of its own in the classification rows. The text of the cause comes last, after the
// addresses and a colon.
std::exception_ptr netop(std::exception_ptr cause) {
  return std::make_exception_ptr(net_op_error("write", "tcp", "127.0.0.1:8080->127.0.0.1:4000", cause));
}

// A system-call error whose text is in capitals.
struct loud_syscall_error : syscall_error {
  // The error number stays EPIPE and just the text changes, so the row that uses this type shows
  // that letter case does not hide a broken connection.
  loud_syscall_error() : syscall_error("write", EPIPE) {}
  const char* what() const noexcept override { return "WRITE: BROKEN PIPE"; }
};

TEST(RecoveryClassify, BrokenConnectionNeedsANetworkErrorCausedByTheRightSystemCallError) {
  struct row {
    const char* name;
    std::exception_ptr failure;
    bool broken;
  };
  // Two conditions are told apart: the outermost failure must itself be the network error, and a
  // fitting system-call error must lie somewhere below it. So netop(sys(EPIPE)) counts, while the
  // same failure inside a wrapping_error does not, nor does sys(EPIPE) alone. The words "broken
  // pipe" in a runtime_error are not enough either.
  const row rows[] = {
      {"broken pipe", netop(sys(EPIPE)), true},
      {"reset by peer", netop(sys(ECONNRESET, "read")), true},
      {"upper-case text", netop(std::make_exception_ptr(loud_syscall_error())), true},
      {"system-call error deeper in the causes",
       netop(std::make_exception_ptr(wrapping_error("outer", std::make_exception_ptr(wrapping_error("inner", sys(EPIPE)))))),
       true},
      {"other system error", netop(sys(ECONNREFUSED, "connect")), false},
      {"cause only a text", netop(std::make_exception_ptr(std::runtime_error("broken pipe"))), false},
      {"no cause", netop(nullptr), false},
      {"network error wrapped", std::make_exception_ptr(wrapping_error("handler", netop(sys(EPIPE)))), false},
      {"bare system-call error", sys(EPIPE), false},
      {"plain text", std::make_exception_ptr(std::runtime_error("write: broken pipe")), false},
      {"thrown int", std::make_exception_ptr(42), false},
      {"nothing", nullptr, false},
  };
  for (const row& r : rows) EXPECT_EQ(router::is_broken_connection(r.failure), r.broken) << r.name;
}

// No parser runs here, so target and path are set apart and have to agree by hand. The minor
// version keeps its default, which the dump shows as HTTP/1.1.
server::request base_request() {
  server::request r;
  r.method = "GET";
  r.target = "/x?a=1";
  r.uri.path = "/x";
  return r;
}

TEST(RecoveryDump, RequestLineHostLineSortedHeadersAndEmptyLine) {
  server::request r = base_request();
  r.host = "example.com";
  // Sorting goes by name, and Accept "a" stays before Accept "b". Each Cookie gives a masked line
  // of its own. Masking needs the whole name to match, so X-Authorization and Cookie2 show their
  // values. Trailer is left out. Line breaks inside a value become spaces and its ends are
  // trimmed: "\r\n a\rb\nc \t" turns into "a b c".
  r.headers = {{"User-Agent", "t"}, {"Content-Length", "3"}, {"Accept", "a"}, {"Authorization", "Basic x"},
               {"Accept", "b"}, {"X-Authorization", "shown"}, {"Cookie2", "shown"}, {"Proxy-Authorization", "p"},
               {"Cookie", "c1"}, {"Cookie", "c2"}, {"Trailer", "T"}, {"X-Multi", "\r\n a\rb\nc \t"}};
  EXPECT_EQ(router::masked_request_dump(r),
            "GET /x?a=1 HTTP/1.1\r\n"
            "Host: example.com\r\n"
            "Accept: a\r\n"
            "Accept: b\r\n"
            "Authorization: *\r\n"
            "Content-Length: 3\r\n"
            "Cookie: *\r\n"
            "Cookie: *\r\n"
            "Cookie2: shown\r\n"
            "Proxy-Authorization: *\r\n"
            "User-Agent: t\r\n"
            "X-Authorization: shown\r\n"
            "X-Multi: a b c\r\n"
            "\r\n");
}

TEST(RecoveryDump, HostLineRules) {
  struct row {
    const char* target;
    const char* uri_host;
    const char* host_header;
    int minor;
    const char* want;
  };
  const row rows[] = {
      {"http://a.example/x", "a.example", "h", 1, "GET http://a.example/x HTTP/1.1\r\n\r\n"},
      {"https://a.example/x", "a.example", "", 1, "GET https://a.example/x HTTP/1.1\r\n\r\n"},
      // The scheme prefix is compared exactly: another letter case keeps the line.
      {"HTTP://a.example/x", "a.example", "h", 1, "GET HTTP://a.example/x HTTP/1.1\r\nHost: a.example\r\n\r\n"},
      {"/x", "", "h.example", 1, "GET /x HTTP/1.1\r\nHost: h.example\r\n\r\n"},
      {"/x", "", "", 0, "GET /x HTTP/1.0\r\n\r\n"},
  };
  for (const row& w : rows) {
    server::request r = base_request();
    r.target = w.target;
    r.uri.host = w.uri_host;
    r.host = w.host_header;
    r.minor = w.minor;
    EXPECT_EQ(router::masked_request_dump(r), w.want) << w.target;
  }
}

TEST(RecoveryDump, ChunkedBodyShowsTransferEncodingAndNoContentLength) {
  const std::string raw =
      "POST /up HTTP/1.1\r\nhost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\nzeta: z\r\n"
      "authorization: secret\r\n\r\n";
  // A copy that is not const, so that data() gives a writable pointer; it is declared before the
  // request and outlives it.
  std::string input = raw;
  server::request r;
  ASSERT_EQ(server::parse_request(input.data(), input.size(), r).status, server::parse_status::ok);
  // Transfer-Encoding stands right after Host, ahead of the sorted headers, and the Content-Length
  // of 5 sent beside it is gone. Names given in small letters come out capitalized, and masking
  // works on them too: "authorization" ends as "Authorization: *".
  EXPECT_EQ(router::masked_request_dump(r),
            "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nAuthorization: *\r\nZeta: z\r\n\r\n");
}

TEST(RecoveryWriter, PrefixStampMessageAndOneFinalLineFeed) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  router::report_writer w(fds[1]);
  w.print("one");
  w.print("two\n");
  w.print("");
  // The loop below ends when read returns 0, which needs the write end closed; left open, read
  // would wait forever after the third record. The records are small enough to lie in the pipe
  // until then.
  close(fds[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  const std::string one = kPrefix + kStamp + "one\n";
  const std::string two = kPrefix + kStamp + "two\n";
  // An empty message still makes a full record: prefix, stamp and the line feed alone.
  const std::string empty = kPrefix + kStamp + "\n";
  EXPECT_TRUE(shaped(got, one + two + empty)) << got;
}

TEST(RecoveryWriter, StampAndReportTimeInLocalTime) {
  // The zone is read from the environment, and tzset makes the new value count at once. Without a
  // fixed zone the expected texts would depend on the machine.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(router::report_stamp(1700000000), "2023/11/14 22:13:20 ");
  EXPECT_EQ(router::report_time(1700000000), "2023/11/14 - 22:13:20");
  setenv("TZ", "Asia/Kolkata", 1);  // +05:30
  tzset();
  // Where the zone's data is not installed, the name is taken as UTC and time 0 reads as midnight;
  // the checks are then skipped. With the data, 22:13:20 plus 5:30 passes midnight and gives
  // 03:43:20 on the next day.
  if (router::report_stamp(0) != "1970/01/01 00:00:00 ") {
    EXPECT_EQ(router::report_stamp(1700000000), "2023/11/15 03:43:20 ");
    EXPECT_EQ(router::report_time(5), "1970/01/01 - 05:30:05");
  }
  // The zone belongs to the whole process, so tests that run later would inherit this one. It ends
  // as UTC, not as the value the process started with.
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(RecoveryStack, ShortNames) {
  // Both the path up to the last slash and the part before the first dot after it are gone:
  // "sub.Type.method" is what follows the slash, and "Type.method" is left. A C++ name with
  // neither slash nor dot comes through unchanged.
  EXPECT_EQ(router::short_name("example.com/pkg/sub.Type.method"), "Type.method");
  // The two bytes are a middle dot in UTF-8, which becomes a plain dot. The literal is split
  // because the hex escape would otherwise take the "1" as one more digit.
  EXPECT_EQ(router::short_name("main.handler\xC2\xB7" "1"), "handler.1");
  EXPECT_EQ(router::short_name("router::engine::serve(server::response&)"), "router::engine::serve(server::response&)");
  EXPECT_EQ(router::short_name("a/b"), "b");
  EXPECT_EQ(router::short_name(""), "???");
}

// Owns a file with a unique name for the length of a scope. It must not be copied, since each copy
// would remove the same path when it ends.
class temp_file {
 public:
  // mkstemp fills in the X's in place, so the template is a writable array and `path` is taken
  // from it afterwards. The descriptor is closed at once because write() opens the file by name.
  explicit temp_file(const std::string& content) {
    char tmpl[] = "/tmp/pong-recovery-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) std::abort();
    close(fd);
    path = tmpl;
    write(content);
  }
  ~temp_file() { std::remove(path.c_str()); }
  // Replaces the whole content. The stream is a temporary, so it is flushed and closed before the
  // call returns, and a reader that opens the file next sees the new text.
  void write(const std::string& content) const { std::ofstream(path, std::ios::binary | std::ios::trunc) << content; }
  std::string path;
};

TEST(RecoveryStack, FrameLinesAndSourceLines) {
  // The first line begins and ends with spaces outside ASCII, and the second begins with a tab;
  // all of them are expected to be trimmed from the source text.
  temp_file a("\xC2\xA0 first line \xE3\x80\x80\n\tsecond\n");  // three lines: the final line feed gives an empty one
  temp_file b("only\n");
  const std::string missing = "/nonexistent/pong/missing.cpp";
  using router::frame_info;
  std::vector<frame_info> frames = {
      {a.path, 1, "ns.f", 0xABC},
      {a.path, 2, "", 0x10},            // no function known
      {a.path, 3, "g", 0x11},           // the empty last line
      {a.path, 4, "g", 0x12},           // past the end
      {a.path, 0, "g", 0x13},           // below 1
      {missing, 7, "h", 0x14},          // unreadable: one line, and `a` stays current
      {a.path, 1, "i", 0x15},
      {"", 0, "", 0x16},                // nothing known
      {b.path, 1, "j", 0x17},
  };
  const std::string want = a.path + ":1 (0xabc)\n\tf: first line\n" +
                           a.path + ":2 (0x10)\n\t???: second\n" +
                           a.path + ":3 (0x11)\n\tg: \n" +
                           a.path + ":4 (0x12)\n\tg: ???\n" +
                           a.path + ":0 (0x13)\n\tg: ???\n" +
                           missing + ":7 (0x14)\n" +
                           a.path + ":1 (0x15)\n\ti: first line\n" +
                           "???:0 (0x16)\n" +
                           b.path + ":1 (0x17)\n\tj: only\n";
  EXPECT_EQ(router::stack_text(frames), want);
  EXPECT_EQ(router::stack_text({}), "");

  // Every stack text reads its files anew.
  a.write("changed\n");
  EXPECT_EQ(router::stack_text({{a.path, 1, "f", 1}}), a.path + ":1 (0x1)\n\tf: changed\n");
}

// Kept out of line so that the throw has a frame of its own to look for. The number stored is that
// of the line after the assignment, so the throw must stay directly below it.
[[gnu::noinline]] void throw_here(int& line) {
  line = __LINE__ + 1;
  throw std::runtime_error("from throw_here");
}

TEST(RecoveryStack, HookRecordsTheFramesOfTheThrowItself) {
  int line = 0;
  std::exception_ptr caught;
  try {
    throw_here(line);
  } catch (...) {
    caught = std::current_exception();
  }
  // By now the stack of the throw is unwound; the frames come from what was saved when it happened
  // and are found through the exception_ptr alone.
  router::throw_frames frames = router::thrown_frames(caught);
  ASSERT_GT(frames.count, 1u);
  std::vector<router::frame_info> info = router::symbolize(frames);
  ASSERT_FALSE(info.empty());
  // The first frame is the throwing function itself, so neither the hook nor the runtime's throw
  // routine may show up ahead of it.
  EXPECT_NE(info[0].file.find("tests/unit/recovery_test.cpp"), std::string::npos) << info[0].file;
  EXPECT_EQ(info[0].line, static_cast<std::size_t>(line));
  EXPECT_NE(info[0].function.find("throw_here"), std::string::npos) << info[0].function;
  std::string text = router::stack_text(info);
  EXPECT_NE(text.find("\tthrow_here"), std::string::npos) << text;
  // This text is read from the source file while the test runs, so the test needs debug
  // information and this file readable at the path recorded there.
  EXPECT_NE(text.find(": throw std::runtime_error(\"from throw_here\");\n"), std::string::npos) << text;
  // A frame without debug information (the test library's here) is named from the symbol table.
  EXPECT_TRUE(std::any_of(info.begin(), info.end(),
                          [](const router::frame_info& f) { return f.function == "testing::Test::Run()"; }))
      << text;

  // A failure that never went through a throw has none.
  EXPECT_EQ(router::thrown_frames(std::make_exception_ptr(std::runtime_error("made"))).count, 0u);
  EXPECT_EQ(router::thrown_frames(nullptr).count, 0u);
}

// The first frame of the throw recorded for `e`: its source line.
std::size_t first_line(const std::exception_ptr& e) {
  // A result of 0 means no frame or no known line. Source lines count from 1, so it can never
  // equal an expected line by chance.
  std::vector<router::frame_info> info = router::symbolize(router::thrown_frames(e));
  return info.empty() ? 0 : info[0].line;
}

TEST(RecoveryStack, FramesStayWithTheirExceptionWhateverIsThrownAfterOnAnyThread) {
  int line = 0;
  std::exception_ptr failure;
  // The thread has ended before its failure is looked up, so frames kept in that thread's own
  // storage would be lost.
  std::thread([&] {
    try {
      throw_here(line);
    } catch (...) {
      failure = std::current_exception();
    }
    // These later throws, and the one on the main thread, would replace the frames if just the
    // latest throw were remembered.
    for (int i = 0; i < 3; ++i) {
      try {
        throw i;
      } catch (int) {
      }
    }
  }).join();
  try {
    throw std::logic_error("on this thread");
  } catch (...) {
  }
  // One more object made and freed at once, maybe where an earlier one lay.
  (void)std::make_exception_ptr(std::logic_error("made"));
  EXPECT_EQ(first_line(failure), static_cast<std::size_t>(line));
  // Raised again, it keeps the frames of its first throw.
  try {
    std::rethrow_exception(failure);
  } catch (...) {
    EXPECT_EQ(first_line(std::current_exception()), static_cast<std::size_t>(line));
  }
}

// The throws of the C++ runtime itself go through the same allocation and throw.
TEST(RecoveryStack, ThrowsInsideTheRuntimeLibraryAreRecorded) {
  std::exception_ptr caught;
  try {
    (void)std::string().at(1);
  } catch (const std::out_of_range&) {
    caught = std::current_exception();
  }
  std::string text = router::stack_text(router::symbolize(router::thrown_frames(caught)));
  // The throw happens inside the library, deeper than this test's call, so this file is looked for
  // anywhere in the text and not in the first frame.
  EXPECT_NE(text.find("tests/unit/recovery_test.cpp:"), std::string::npos) << text;
}

struct first_base {
  virtual ~first_base() = default;
  long padding = 0;
};
// With first_base in front, the std::runtime_error part does not begin where the object does; on
// 64-bit Linux it lies 16 bytes in, after a table pointer and `padding`.
struct two_bases : first_base, std::runtime_error {
  two_bases() : std::runtime_error("two bases") {}
};

// The frames are found through the object an exception_ptr holds.
TEST(RecoveryStack, AnExceptionPointerHoldsTheThrownObject) {
  try {
    throw two_bases();
  } catch (const std::runtime_error& e) {
    // Proves the premise first: the reference to the base and the start of the whole object, which
    // dynamic_cast to const void* finds, are different addresses. exception_object must return the
    // second, whatever type the handler catches.
    EXPECT_NE(static_cast<const void*>(&e), dynamic_cast<const void*>(&e));
    EXPECT_EQ(router::exception_object(std::current_exception()), dynamic_cast<const void*>(&e));
  }
  std::exception_ptr made = std::make_exception_ptr(two_bases());
  try {
    std::rethrow_exception(made);
  } catch (const two_bases& e) {
    // Caught as its full type, `e` already lies at the start of the object. Equality also shows
    // that raising it again passes on the object held by `made` and no copy.
    EXPECT_EQ(router::exception_object(made), &e);
  }
  EXPECT_EQ(router::exception_object(nullptr), nullptr);
}

// Captures what a layer writes on a pipe.
class report_pipe {
 public:
  report_pipe() {
    if (pipe(fds_) != 0) std::abort();
    // A read end that does not block lets take() stop at an empty pipe while the write end is
    // still open. The write end does block, and the tests read after serving on the same thread,
    // so a report has to fit in the pipe's buffer.
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  }
  ~report_pipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int fd() const { return fds_[1]; }
  // Empties the pipe: the loop ends when read fails because nothing is left. A second call returns
  // just what was written since the first.
  std::string take() {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fds_[2];
};

// The mode is shared state that outlives a test. The destructor sets release and not the mode
// found before, so an inner guard would not give an outer one its mode back.
struct mode_guard {
  explicit mode_guard(router::mode m) { router::set_mode(m); }
  ~mode_guard() { router::set_mode(router::mode::release); }
};

// "<date>" is what wire::mask_date leaves in place of the changing value, so that a whole answer
// can be compared at once.
const std::string k500 = "HTTP/1.1 500 Internal Server Error\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n";
const std::string kEmpty200 = "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n";
const std::string kRequest = "GET /fail HTTP/1.1\r\nHost: h\r\nCookie: c\r\n\r\n";

int g_fail_line = 0;
// Stores its line before it throws, so the test can read it after serving. The throw must stay on
// the line right after the assignment, and noinline keeps the function a frame of its own.
[[gnu::noinline]] void failing_handler(context&) {
  g_fail_line = __LINE__ + 1;
  throw std::runtime_error("boom");
}

TEST(RecoveryLayer, OrdinaryFailureInReleaseAndDebugMode) {
  for (router::mode m : {router::mode::release, router::mode::debug, router::mode::test}) {
    mode_guard mg(m);
    report_pipe out;
    router::engine e;
    e.use({router::recovery_with_writer(out.fd())});
    e.GET("/fail", {router::handler(failing_handler, "failing_handler")});
    auto x = wire::serve(e, kRequest);
    EXPECT_EQ(wire::mask_date(x->out), k500);

    std::string rep = out.take();
    // Just debug mode puts the request into the report of an ordinary failure. The dump ends with
    // its own empty line, and one more line feed follows.
    const std::string dump = m == router::mode::debug ? "GET /fail HTTP/1.1\r\nHost: h\r\nCookie: *\r\n\r\n\n" : "";
    const std::size_t head = kPrefix.size() + kStamp.size() + kHead.size();
    // The 5 bytes are the closing "\x1b[0m\n". The length is checked first, because the
    // subtractions below would wrap around on a shorter report.
    ASSERT_GT(rep.size(), head + 5) << rep;
    ASSERT_TRUE(shaped(rep.substr(0, head), kPrefix + kStamp + kHead)) << rep;
    ASSERT_EQ(rep.substr(rep.size() - 5), "\x1b[0m\n");
    // Without head and end, what remains is the dump if there is one, then the message, then the
    // stack text.
    std::string body = rep.substr(head, rep.size() - 5 - head);
    ASSERT_EQ(body.substr(0, dump.size()), dump) << body;
    body.erase(0, dump.size());
    ASSERT_EQ(body.substr(0, 5), "boom\n");
    const std::string first = "recovery_test.cpp:" + std::to_string(g_fail_line) + " (0x";
    // The search starts at 5, behind "boom\n", so `nl` is the end of the first stack line, the one
    // with file and line number.
    std::size_t nl = body.find('\n', 5);
    EXPECT_NE(body.substr(5, nl - 5).find(first), std::string::npos) << body;
    // Counting from nl + 1, a length of "next line feed minus nl" includes that line feed, so the
    // expected text ends with one.
    EXPECT_EQ(body.substr(nl + 1, body.find('\n', nl + 1) - nl), "\tfailing_handler: throw std::runtime_error(\"boom\");\n")
        << body;
  }
}

TEST(RecoveryLayer, BrokenConnectionIsRecordedAndNotAnsweredWith500) {
  mode_guard mg(router::mode::release);
  report_pipe out;
  router::engine e;
  std::vector<std::string> errors;
  bool private_kind = false;
  // The watching handler stands ahead of the recovery layer, so the failure is already caught when
  // next() returns, and the error recorded for it can be read there.
  e.use({router::handler(
             [&](context& c) {
               c.next();
               for (auto& r : c.errors()) {
                 errors.push_back(r->what());
                 private_kind = r->kind() == router::error_record::kind_private;
               }
             },
             "watch"),
         router::recovery_with_writer(out.fd())});
  e.GET("/fail", {router::handler([](context&) { std::rethrow_exception(netop(sys(EPIPE))); }, "broken")});
  auto x = wire::serve(e, kRequest);
  // Nothing had set a status or written a body, so the untouched 200 goes out where an ordinary
  // failure would give 500.
  EXPECT_EQ(wire::mask_date(x->out), kEmpty200);
  const std::string msg = "write tcp 127.0.0.1:8080->127.0.0.1:4000: write: broken pipe";
  ASSERT_EQ(errors, std::vector<std::string>{msg});
  EXPECT_TRUE(private_kind);
  std::string rep = out.take();
  ASSERT_GE(rep.size(), 27u);
  EXPECT_TRUE(shaped(rep.substr(0, 27), kPrefix + kStamp)) << rep;
  // Unlike an ordinary report, this one has no "[Recovery]" line and no stack, and it shows the
  // request even in release mode.
  EXPECT_EQ(rep.substr(27), msg + "\nGET /fail HTTP/1.1\r\nHost: h\r\nCookie: *\r\n\r\n\x1b[0m\n");
}

struct null_what : std::exception {
  // Building a std::string from this null pointer would be undefined behavior, so the text has to
  // be tested before use; the report then says "(null)".
  const char* what() const noexcept override { return nullptr; }
};

// Raises an exception of another language, which only catch (...) catches.
[[noreturn]] void raise_foreign() {
  // Static, because the object must live on while the frame of this function is unwound. It is
  // reset on each call, since the unwinder keeps its own data in it.
  static _Unwind_Exception e;
  e = {};
  e.exception_class = 0x4f54484552000000;  // "OTHER"
  // Called when the catching side is done with the exception. It does nothing, as static storage
  // needs no freeing.
  e.exception_cleanup = [](_Unwind_Reason_Code, _Unwind_Exception*) {};
  // Returns just when the raise fails, for example if no handler is found; abort then keeps the
  // promise of [[noreturn]].
  _Unwind_RaiseException(&e);
  std::abort();
}

TEST(RecoveryLayer, AnythingThrownIsReportedWithAMessageAndAnsweredWith500) {
  struct row {
    const char* name;
    std::function<void()> raise;
    std::string message;
  };
  // Texts and strings are reported as they are, line feeds included. Another thrown type is
  // reported by its name and without its value, so 7 gives "unknown failure of type int". An
  // exception from another language has no C++ type to name, and the message stops before "of
  // type".
  const row rows[] = {
      {"null text", [] { throw static_cast<const char*>(nullptr); }, "(null)"},
      {"text", [] { throw "a text"; }, "a text"},
      {"string", [] { throw std::string("a string\nof two lines"); }, "a string\nof two lines"},
      {"int", [] { throw 7; }, "unknown failure of type int"},
      {"what() is null", [] { throw null_what(); }, "(null)"},
      {"bad_alloc", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
      {"another language's exception", raise_foreign, "unknown failure"},
  };
  mode_guard mg(router::mode::release);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    report_pipe out;
    router::engine e;
    e.use({router::recovery_with_writer(out.fd())});
    // The handler refers to `r` and does not copy it, which holds because the engine lives for one
    // turn of the loop.
    e.GET("/fail", {router::handler([&](context&) { r.raise(); }, "raise")});
    EXPECT_EQ(wire::mask_date(wire::serve(e, kRequest)->out), k500);
    std::string rep = out.take();
    const std::size_t head = kPrefix.size() + kStamp.size() + kHead.size();
    ASSERT_GT(rep.size(), head + 5) << rep;
    EXPECT_TRUE(shaped(rep.substr(0, head), kPrefix + kStamp + kHead)) << rep;
    // The stack text differs from row to row, so just the message with its line feed and the
    // closing escape are compared.
    EXPECT_EQ(rep.substr(head, r.message.size() + 1), r.message + "\n") << rep;
    EXPECT_EQ(rep.substr(rep.size() - 5), "\x1b[0m\n");
  }
}

TEST(RecoveryLayer, NoWriterNoReportAndTheFirstActionIsUsed) {
  mode_guard mg(router::mode::release);
  {
    router::engine e;
    // Leaving out the report does not change the answer, which is still 500.
    e.use({router::recovery_with_writer(router::no_report)});
    e.GET("/fail", {router::handler(failing_handler, "failing_handler")});
    EXPECT_EQ(wire::mask_date(wire::serve(e, kRequest)->out), k500);
  }
  report_pipe out;
  router::engine e;
  std::string seen;
  // An action given here decides the answer in place of the 500. If the second one ran too, `seen`
  // would end as "second action" and no longer as the text of the failure.
  e.use({router::recovery_with_writer(
      out.fd(),
      {[&](context& c, const std::exception_ptr& f) {
         seen = server::error_text(f);
         c.abort_with_status(503);
       },
       [&](context&, const std::exception_ptr&) { seen = "second action"; }})});
  e.GET("/fail", {router::handler(failing_handler, "failing_handler")});
  auto x = wire::serve(e, kRequest);
  EXPECT_EQ(seen, "boom");
  EXPECT_EQ(wire::mask_date(x->out).substr(0, 32), "HTTP/1.1 503 Service Unavailable");
  // The report is written even though an action took over the answer.
  EXPECT_NE(out.take().find("boom\n"), std::string::npos);
}

TEST(RecoveryLayer, FailureAfterTheBodyKeepsTheAnswerAndFailureWithoutThrowHasNoStack) {
  mode_guard mg(router::mode::release);
  report_pipe out;
  router::engine e;
  e.use({router::recovery_with_writer(out.fd())});
  e.GET("/fail", {router::handler(
                     [](context& c) {
                       // With body bytes written before the failure, the answer keeps its status
                       // 200 and its body; the layer does not turn it into a 500.
                       c.writer().write("body");
                       std::rethrow_exception(std::make_exception_ptr(std::runtime_error("late")));
                     },
                     "late")});
  auto x = wire::serve(e, kRequest);
  EXPECT_EQ(wire::mask_date(x->out).substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(x->out.substr(x->out.size() - 4), "body");
  // Made without a throw, the failure has no recorded frames: the stack text is empty.
  std::string rep = out.take();
  // Starts inside kHead, behind the time, so no pattern is needed. The closing escape directly
  // after "late\n" shows that no stack line stands between them.
  const std::string tail = " panic recovered:\nlate\n\x1b[0m\n";
  ASSERT_GE(rep.size(), tail.size()) << rep;
  EXPECT_EQ(rep.substr(rep.size() - tail.size()), tail);
}

}  // namespace
