// Failures escaping handlers of a test server on the default engine, over real sockets: the
// recovery report on standard error, byte for byte apart from the clock and code addresses, the
// answer on the wire and the request log line that follows the report.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace {

using namespace e2e;

// Two line feeds and the terminal code for red. Reports are told apart by this text, so it must
// not occur inside one.
const std::string kPrefix = "\n\n\x1b[31m";
// In this stamp and in kHead below, "#" stands for a digit, as shaped reads it; with those two the
// lengths are those of the real text.
const std::string kStamp = "####/##/## ##:##:## ";
const std::string kHead = "[Recovery] ####/##/## - ##:##:## panic recovered:\n";
// Turns the colour off and ends the report. Being its last bytes, it also serves as the sign that
// a report is complete.
const std::string kReset = "\x1b[0m\n";
// Compared with the file names in the stack frames, so it must spell the path exactly as the
// fixture's debug information does.
const std::string kFixtureSource = std::string(PONG_SOURCE_DIR) + "/tests/fixtures/failing.cpp";

// Holds the masked date, so it is shorter than the answer on the wire: 71 bytes here, 94 with a
// real 29-character date.
const std::string k500 = "HTTP/1.1 500 Internal Server Error\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n";
// The answer expected when the failure is a broken connection: the status stays at 200 and nothing
// is written as a body.
const std::string kEmpty200 = "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n";

// Reports may wait for the symbol tables to be loaded, slowly under the sanitizers.
constexpr ms kReportWait = 30000ms;

// True when `s` has the shape `pattern`, where "#" stands for any decimal digit.
bool shaped(std::string_view s, std::string_view pattern) {
  // Equal lengths are required first, which keeps the indexing of both strings in range. For
  // example "12:34" has the shape "##:##", while "1a:34" and "12:345" do not.
  if (s.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (pattern[i] == '#' ? (s[i] < '0' || s[i] > '9') : s[i] != pattern[i]) return false;
  return true;
}

// The number and the text of the fixture's line that carries `marker`.
std::pair<int, std::string> fixture_line(const std::string& marker) {
  // Looking the line up by its marker lets the fixture be edited without changing numbers here.
  // Lines count from 1, as in the reports, and the first line containing the marker wins, so no
  // marker may be part of an earlier one.
  std::ifstream in(kFixtureSource);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n)
    if (line.find(marker) != std::string::npos) {
      // The report shows the source line without its indentation, so it is removed here too. The
      // line holds the marker, so a non-blank character is always found.
      std::size_t b = line.find_first_not_of(" \t");
      return {n, line.substr(b)};
    }
  ADD_FAILURE() << "no " << marker << " in " << kFixtureSource;
  return {0, ""};
}

// Reads standard error until nothing more is pending.
const std::string& drain_err(process& p) {
  // Stops as soon as two calls in a row see the same length and adds no wait of its own. Callers
  // therefore first wait for something that comes after the report, such as its log line, or for
  // the end of the report itself.
  std::size_t size = 0;
  do {
    size = p.err().size();
  } while (p.err().size() != size);
  return p.err();
}

// Splits stderr into reports (each beginning with the prefix).
std::vector<std::string> reports(const std::string& err) {
  std::vector<std::string> out;
  // Text before the first prefix is dropped, and with no prefix at all the result is empty.
  std::size_t at = err.find(kPrefix);
  while (at != std::string::npos) {
    // The search starts behind the current prefix, or it would find the same one again. The last
    // report runs to the end of the text, even if it is not complete yet.
    std::size_t next = err.find(kPrefix, at + kPrefix.size());
    out.push_back(err.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  return out;
}

// A frame reads "file:line (0xaddress)". For "a.cpp:12 (0x4f)" the " (0x" is at 8 and the last
// colon before it at 5, so num is "12" and hex is "4f". Searching from the right allows colons in
// the file name. The address must be lower-case hex with no leading zero.
bool is_frame_line(const std::string& l) {
  std::size_t colon = l.rfind(':', l.rfind(" (0x"));
  // An empty line has no colon, so it is turned away before back() is reached, which needs at
  // least one character.
  if (colon == std::string::npos || l.rfind(" (0x") == std::string::npos || l.back() != ')') return false;
  std::string num = l.substr(colon + 1, l.rfind(" (0x") - colon - 1);
  std::string hex = l.substr(l.rfind(" (0x") + 4, l.size() - l.rfind(" (0x") - 5);
  return !num.empty() && num.find_first_not_of("0123456789") == std::string::npos && !hex.empty() &&
         hex[0] != '0' && hex.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Checks that `stack` is a list of frames (a frame line, then at most one source line each).
void expect_stack_shape(const std::string& stack) {
  // The final line feed is what lets the loop end: without it the last find would give npos, nl +
  // 1 would wrap to 0 and the scan would start over. An empty stack is accepted. The ASSERT leaves
  // only this function, not the calling test.
  ASSERT_TRUE(stack.empty() || stack.back() == '\n');
  std::size_t at = 0;
  bool prev_frame = false;
  while (at < stack.size()) {
    std::size_t nl = stack.find('\n', at);
    std::string l = stack.substr(at, nl - at);
    // A tab marks a source line, "function: text". Anything else must be a frame, so an empty line
    // fails as well.
    if (l.size() > 0 && l[0] == '\t') {
      EXPECT_TRUE(prev_frame) << "source line without a frame: " << l;
      EXPECT_NE(l.find(": "), std::string::npos) << l;
      // Cleared so that a second source line for the same frame is reported.
      prev_frame = false;
    } else {
      EXPECT_TRUE(is_frame_line(l)) << l;
      prev_frame = true;
    }
    at = nl + 1;
  }
}

// The variable parts of a report, in the order in which they stand between the heading and the
// closing colour reset. The dump stays empty when none is expected.
struct ordinary_report {
  std::string dump;     // with its following line feed, debug mode only
  std::string message;  // the failure's message and its line feed
  std::string stack;
};

// Splits an ordinary-failure report into its parts after checking its fixed texts.
ordinary_report split_ordinary(const std::string& rep, bool with_dump, const std::string& message) {
  ordinary_report r;
  // The heading has a fixed length of 7 + 20 + 50 = 77 bytes whatever the time, so the parts can
  // be cut by position. The checks here are EXPECT, because ASSERT cannot be used in a function
  // that returns a value.
  const std::size_t head = kPrefix.size() + kStamp.size() + kHead.size();
  EXPECT_TRUE(shaped(rep.substr(0, head), kPrefix + kStamp + kHead)) << rep;
  EXPECT_EQ(rep.substr(rep.size() - kReset.size()), kReset) << rep;
  std::string body = rep.substr(head, rep.size() - head - kReset.size());
  if (with_dump) {
    // The dump ends with the blank line of the request head, CR LF twice, and one more line feed:
    // five bytes, which are kept in the dump and taken off the body.
    std::size_t end = body.find("\r\n\r\n\n");
    EXPECT_NE(end, std::string::npos) << rep;
    r.dump = body.substr(0, end + 5);
    body.erase(0, end + 5);
  }
  // Cut by the length of the expected message, not at a line feed, since a message may span lines.
  // This does not compare the text; that is left to the caller.
  r.message = body.substr(0, message.size());
  // The min keeps substr from throwing when the body is shorter than the expected message.
  r.stack = body.substr(std::min(message.size(), body.size()));
  return r;
}

// Each header line in `more` must bring its own CR LF; the one added at the end is the blank line.
std::string get(const std::string& target, const std::string& more = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + more + "\r\n";
}

TEST(Recovery, OrdinaryFailureReportAnd500InReleaseAndDebugMode) {
  auto [line, text] = fixture_line("// throw:ordinary");
  for (const char* mode : {"release", "debug"}) {
    SCOPED_TRACE(mode);
    const bool debug = std::string(mode) == "debug";
    // A new server for each mode starts with empty output, so exactly one report can be expected
    // below.
    server s(mode, {}, fixture_binary("failing"));
    client c(s.port);
    c.send(get("/ordinary", "User-Agent: t\r\nAccept: */*\r\n"));
    std::string got = c.read_response(kReportWait);
    // Counted before masking, so a Date value that is not 29 characters long is noticed.
    EXPECT_EQ(got.size(), 94u);
    EXPECT_EQ(mask_date(got), k500);

    ASSERT_TRUE(s.proc.wait_out("\"/ordinary\"", kReportWait)) << s.proc.out();
    EXPECT_NE(s.proc.out().find("| 500 |"), std::string::npos) << s.proc.out();
    // The log line comes after the report: by now the whole report is on standard error.
    auto reps = reports(drain_err(s.proc));
    ASSERT_EQ(reps.size(), 1u) << s.proc.err();
    const std::string message = "handler failed\nsecond line\n";
    ordinary_report r = split_ordinary(reps[0], debug, message);
    if (debug) {
      // The dump is not in the order sent: Host comes first, then the others sorted by name, so
      // Accept stands before User-Agent.
      EXPECT_EQ(r.dump, "GET /ordinary HTTP/1.1\r\nHost: localhost\r\nAccept: */*\r\nUser-Agent: t\r\n\r\n\n");
    }
    EXPECT_EQ(r.message, message);
    // The first frame is the throwing line of the handler, with that line from the source file.
    const std::string first = kFixtureSource + ":" + std::to_string(line) + " (0x";
    ASSERT_EQ(r.stack.substr(0, first.size()), first) << r.stack;
    std::size_t nl = r.stack.find('\n');
    // The second line of the stack, from behind the first line feed up to and including the next
    // one, which is why the length is the distance between the two.
    EXPECT_EQ(r.stack.substr(nl + 1, r.stack.find('\n', nl + 1) - nl), "\tordinary: " + text + "\n");
    expect_stack_shape(r.stack);
    // Further out: the recovery layer and the engine that called the handler.
    EXPECT_NE(r.stack.find("/router/recovery.cpp:"), std::string::npos);
    EXPECT_NE(r.stack.find("/router/engine.cpp:"), std::string::npos);

    // The connection goes on.
    c.send(get("/ordinary"));
    // This failure adds a second report, which is not counted because reps was taken before it.
    EXPECT_EQ(mask_date(c.read_response(kReportWait)), k500);
  }
}

TEST(Recovery, MaskedHeadersInAnyLetterCase) {
  server s("debug", {}, fixture_binary("failing"));
  client c(s.port);
  c.send(get("/ordinary",
             "authorization: Basic c2VjcmV0\r\nPROXY-AUTHORIZATION: x\r\ncookie: a=1\r\nCOOKIE: b=2\r\n"
             "X-Cookie: shown\r\nAuthorization-Hint: shown\r\nContent-Length: 0\r\n"));
  EXPECT_EQ(mask_date(c.read_response(kReportWait)), k500);
  // Waits for the closing bytes of the report itself, so that draining afterwards yields all of
  // it.
  ASSERT_TRUE(s.proc.wait_err(kReset, kReportWait));
  auto reps = reports(drain_err(s.proc));
  ASSERT_EQ(reps.size(), 1u);
  ordinary_report r = split_ordinary(reps[0], true, "handler failed\nsecond line\n");
  // Names come out in one spelling whatever letter case was sent, and sorted. Masking goes by the
  // whole name: X-Cookie and Authorization-Hint keep their values. The two cookie headers stay two
  // lines, each masked.
  EXPECT_EQ(r.dump,
            "GET /ordinary HTTP/1.1\r\nHost: localhost\r\nAuthorization: *\r\nAuthorization-Hint: shown\r\n"
            "Content-Length: 0\r\nCookie: *\r\nCookie: *\r\nProxy-Authorization: *\r\nX-Cookie: shown\r\n\r\n\n");
  // Searches the whole report, so the credential must not turn up in the message or the stack
  // either.
  EXPECT_EQ(reps[0].find("c2VjcmV0"), std::string::npos);
}

TEST(Recovery, FailureAfterTheBodyKeepsTheAnswer) {
  for (const char* mode : {"debug", "release"}) {
    SCOPED_TRACE(mode);
    server s(mode, {}, fixture_binary("failing"));
    client c(s.port);
    c.send(get("/after-body"));
    // The handler has written its 12 bytes before it fails, so the status can no longer become 500
    // and the client gets a well-formed 200.
    EXPECT_EQ(mask_date(c.read_response(kReportWait)),
              "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 12\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
              "partial body");
    ASSERT_TRUE(s.proc.wait_out("\"/after-body\"", kReportWait));
    EXPECT_NE(s.proc.out().find("| 200 |"), std::string::npos) << s.proc.out();
    const std::string warning =
        "[pong-debug] [WARNING] Headers were already written. Wanted to override status code 200 with 500\n";
    // Comparing two truth values covers both modes: the warning must be there in debug mode and
    // must be absent in release mode.
    EXPECT_EQ(s.proc.out().find(warning) != std::string::npos, std::string(mode) == "debug") << s.proc.out();
    auto reps = reports(drain_err(s.proc));
    ASSERT_EQ(reps.size(), 1u);
    auto [line, text] = fixture_line("// throw:after_body");
    ordinary_report r = split_ordinary(reps[0], std::string(mode) == "debug", "failed after the body\n");
    EXPECT_EQ(r.message, "failed after the body\n");
    // Only the part before the address is compared, as addresses differ between builds and runs.
    EXPECT_EQ(r.stack.substr(0, r.stack.find(" (0x")), kFixtureSource + ":" + std::to_string(line));
  }
}

TEST(Recovery, BrokenConnectionHasItsOwnReportAndNo500) {
  struct row {
    const char* target;
    const char* message;
  };
  const row rows[] = {
      {"/broken-pipe", "write tcp 127.0.0.1:8080->127.0.0.1:50000: write: broken pipe"},
      {"/connection-reset", "read tcp 127.0.0.1:8080->127.0.0.1:50000: read: connection reset by peer"},
  };
  server s("release", {}, fixture_binary("failing"));
  client c(s.port);
  // Both rows use the same connection, so the second also shows that the first failure did not end
  // it.
  for (const row& w : rows) {
    SCOPED_TRACE(w.target);
    c.send(get(w.target, "Cookie: secret\r\n"));
    EXPECT_EQ(mask_date(c.read_response(kReportWait)), kEmpty200);
    const std::string log_tail = std::string("\"") + w.target + "\"\nError #01: " + w.message + "\n";
    ASSERT_TRUE(s.proc.wait_out(log_tail, kReportWait)) << s.proc.out();
    std::string out = s.proc.out();
    // Searches backwards from the tail to the nearest "[pong]", the start of this row's log line,
    // so that the status found is not that of an earlier row.
    std::size_t start = out.rfind("[pong]", out.find(log_tail));
    EXPECT_NE(out.substr(start, out.find(log_tail) - start).find("| 200 |"), std::string::npos) << out;
    auto reps = reports(drain_err(s.proc));
    ASSERT_FALSE(reps.empty());
    // Standard error keeps the reports of earlier rows, so the last one belongs to this request.
    const std::string& rep = reps.back();
    EXPECT_TRUE(shaped(rep.substr(0, kPrefix.size() + kStamp.size()), kPrefix + kStamp)) << rep;
    // The remainder is compared as a whole: the message, the request and the colour reset. So
    // there is no "[Recovery]" heading and no stack, while the request is shown, with its cookie
    // masked, even in release mode.
    EXPECT_EQ(rep.substr(kPrefix.size() + kStamp.size()),
              std::string(w.message) + "\nGET " + w.target + " HTTP/1.1\r\nHost: localhost\r\nCookie: *\r\n\r\n" + kReset);
  }
}

// A failure of the failing test server and the message of its report.
struct ordinary_case {
  const char* target;
  const char* marker;   // on the line that raised the failure
  const char* message;  // with its final line feed
};

// Requests every case in turn on one connection in "release" mode: each is answered with 500 and
// logged with 500 after its report, which shows the case's message and a stack text whose first
// frame is the marked line, with that line's source text. Nothing escapes the recovery layer.
void expect_ordinary_reports(const std::vector<ordinary_case>& cases) {
  server s("release", {}, fixture_binary("failing"));
  client c(s.port);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const ordinary_case& w = cases[i];
    SCOPED_TRACE(w.target);
    c.send(get(w.target));
    EXPECT_EQ(mask_date(c.read_response(kReportWait)), k500);
    const std::string logged = std::string("\"") + w.target + "\"\n";
    ASSERT_TRUE(s.proc.wait_out(logged, kReportWait)) << s.proc.out();
    const std::string& out = s.proc.out();
    std::size_t end = out.find(logged);
    std::size_t start = out.rfind("[pong]", end);
    ASSERT_NE(start, std::string::npos) << out;
    EXPECT_NE(out.substr(start, end - start).find("| 500 |"), std::string::npos) << out;
    auto reps = reports(drain_err(s.proc));
    ASSERT_EQ(reps.size(), i + 1) << s.proc.err();
    ordinary_report r = split_ordinary(reps[i], false, w.message);
    EXPECT_EQ(r.message, w.message);
    auto [line, text] = fixture_line(w.marker);
    const std::string first = kFixtureSource + ":" + std::to_string(line) + " (0x";
    ASSERT_EQ(r.stack.substr(0, first.size()), first) << r.stack;
    std::size_t nl = r.stack.find('\n');
    std::string source = r.stack.substr(nl + 1, r.stack.find('\n', nl + 1) - nl);
    ASSERT_EQ(source.substr(0, 1), "\t") << r.stack;
    EXPECT_EQ(source.substr(source.find(": ") + 2), text + "\n") << r.stack;
    expect_stack_shape(r.stack);
  }
  EXPECT_EQ(s.proc.err().find("panic serving"), std::string::npos) << s.proc.err();
}

TEST(Recovery, WrappedNetworkErrorAndBareSystemCallErrorAreOrdinary) {
  expect_ordinary_reports({
      {"/wrapped", "// throw:wrapped", "handler: write failed\n"},
      {"/bare-syscall", "// throw:bare_syscall", "write: broken pipe\n"},
      {"/text", "// throw:text", "a thrown text\n"},
  });
}

TEST(Recovery, AnythingThrownIsReportedAnsweredAndLogged) {
  expect_ordinary_reports({
      {"/null-text", "// throw:null_text", "(null)\n"},
      {"/number", "// throw:number", "unknown failure of type int\n"},
      {"/no-message", "// throw:no_message", "unknown failure of type (anonymous namespace)::no_message\n"},
  });
}

// Other exceptions thrown and caught between the failure's throw and the recovery layer leave its
// frames alone.
TEST(Recovery, EachFailureKeepsTheFramesOfItsOwnThrow) {
  expect_ordinary_reports({
      {"/rethrown", "// throw:rethrown", "rethrown failure\n"},
      {"/unwinding", "// throw:unwinding", "failure while unwinding\n"},
      {"/kept", "// throw:kept", "kept failure\n"},
  });
}

// Refused memory leaves out the stack text, the one part that needs it here; the report, the
// answer and the log line still come, and the connection goes on.
TEST(Recovery, ReportAnswerAndLogLineWhenTheMemoryHasRunOut) {
  server s("release", {}, fixture_binary("out_of_memory"));
  client c(s.port);
  for (std::size_t i = 1; i <= 2; ++i) {
    c.send(get("/out-of-memory"));
    EXPECT_EQ(mask_date(c.read_response(kReportWait)), k500);
    ASSERT_TRUE(s.proc.wait_out("\"/out-of-memory\"\n", kReportWait)) << s.proc.out();
    auto reps = reports(drain_err(s.proc));
    ASSERT_EQ(reps.size(), i) << s.proc.err();
    const std::string message = "failed as the memory ran out\n";
    ordinary_report r = split_ordinary(reps.back(), false, message);
    EXPECT_EQ(r.message, message);
    EXPECT_EQ(r.stack, "");
  }
  EXPECT_NE(s.proc.out().find("| 500 |"), std::string::npos) << s.proc.out();
  EXPECT_EQ(s.proc.err().find("panic serving"), std::string::npos) << s.proc.err();
}

TEST(Recovery, MissingSourceFileAndLinePastTheEnd) {
  server s("release", {}, fixture_binary("failing"));
  client c(s.port);
  c.send(get("/missing-file"));
  EXPECT_EQ(mask_date(c.read_response(kReportWait)), k500);
  c.send(get("/past-the-end"));
  EXPECT_EQ(mask_date(c.read_response(kReportWait)), k500);
  // Both requests ran one after the other on one connection, so the log line of the second means
  // that both reports have been written.
  ASSERT_TRUE(s.proc.wait_out("\"/past-the-end\"", kReportWait));
  auto reps = reports(drain_err(s.proc));
  ASSERT_EQ(reps.size(), 2u);

  // A frame whose file cannot be read is one line; the next frame follows at once.
  ordinary_report missing = split_ordinary(reps[0], false, "failed in a missing file\n");
  const std::string gone = "/nonexistent/pong-fixture/gone.cpp:11 (0x";
  ASSERT_EQ(missing.stack.substr(0, gone.size()), gone) << missing.stack;
  std::size_t nl = missing.stack.find('\n');
  ASSERT_NE(nl, std::string::npos);
  // The line after the first frame must not be a source line.
  EXPECT_NE(missing.stack[nl + 1], '\t') << missing.stack;
  expect_stack_shape(missing.stack);

  // A line beyond the end of its file reads "???".
  ordinary_report past = split_ordinary(reps[1], false, "failed past the end\n");
  const std::string far = kFixtureSource + ":900001 (0x";
  ASSERT_EQ(past.stack.substr(0, far.size()), far) << past.stack;
  nl = past.stack.find('\n');
  // The function name is still given; only the source text is replaced.
  EXPECT_EQ(past.stack.substr(nl + 1, past.stack.find('\n', nl + 1) - nl), "\tpast_the_end: ???\n");
}

TEST(Recovery, ConcurrentFailuresGiveWholeReports) {
  // Must not exceed 10, because the request number is read back below from a single digit.
  constexpr int kClients = 8;
  server s("debug", {}, fixture_binary("failing"));
  std::vector<std::unique_ptr<client>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<client>(s.port));
  std::vector<std::thread> senders;
  for (int i = 0; i < kClients; ++i)
    senders.emplace_back([&, i] { clients[static_cast<std::size_t>(i)]->send(get("/ordinary?n=" + std::to_string(i))); });
  for (auto& t : senders) t.join();
  // The reports together exceed a pipe's buffer: standard error is read until all have come,
  // and only then the answers, which wait in the sockets meanwhile.
  auto deadline = std::chrono::steady_clock::now() + kReportWait;
  // Counting prefixes shows only that each report has begun, so the text must also end with the
  // colour reset before the last one is taken as complete.
  while (reports(s.proc.err()).size() < static_cast<std::size_t>(kClients) ||
         s.proc.err().size() < kReset.size() || s.proc.err().substr(s.proc.err().size() - kReset.size()) != kReset) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << s.proc.err();
    // The text waited for does not occur in the reports, so the call just goes on reading standard
    // error for up to 50 ms a turn.
    s.proc.wait_err("\x01never\x01", 50ms);
  }
  for (int i = 0; i < kClients; ++i)
    EXPECT_EQ(mask_date(clients[static_cast<std::size_t>(i)]->read_response(kReportWait)), k500);
  for (int i = 0; i < kClients; ++i)
    ASSERT_TRUE(s.proc.wait_out("\"/ordinary?n=" + std::to_string(i) + "\"", kReportWait));
  auto reps = reports(drain_err(s.proc));
  ASSERT_EQ(reps.size(), static_cast<std::size_t>(kClients));
  std::vector<bool> seen(kClients, false);
  for (const std::string& rep : reps) {
    ordinary_report r = split_ordinary(rep, true, "handler failed\nsecond line\n");
    EXPECT_EQ(r.message, "handler failed\nsecond line\n");
    // A second heading within one report would mean that two reports were mixed together.
    EXPECT_EQ(rep.find("[Recovery]"), rep.rfind("[Recovery]"));
    expect_stack_shape(r.stack);
    const std::string start = "GET /ordinary?n=";
    ASSERT_EQ(r.dump.substr(0, start.size()), start);
    int n = r.dump[start.size()] - '0';
    ASSERT_TRUE(n >= 0 && n < kClients);
    // Eight reports with eight different numbers below 8 account for every request.
    EXPECT_FALSE(seen[static_cast<std::size_t>(n)]);
    seen[static_cast<std::size_t>(n)] = true;
  }
}

}  // namespace
