// The request log line on the real binary's standard output: the exact line for the ping route
// over IPv4 and IPv6, the not-found line, colours on a terminal only, the local time zone, and
// whole lines from many concurrent requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace {

using namespace e2e;

const std::string kGet = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True when `s` has the shape "2024/08/16 - 02:15:12".
bool is_time_stamp(std::string_view s) {
  const std::string_view shape = "dddd/dd/dd - dd:dd:dd";
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (shape[i] == 'd' ? !is_digit(s[i]) : s[i] != shape[i]) return false;
  return true;
}

// True when `s` is a latency text right-aligned in 13 characters ("     12.345µs").
bool is_latency_field(std::string_view s) {
  std::size_t pad = 0;
  while (pad < s.size() && s[pad] == ' ') ++pad;
  std::string_view t = s.substr(pad);
  std::size_t chars = pad;
  for (unsigned char c : t)
    if ((c & 0xC0) != 0x80) ++chars;
  if (chars != 13 && pad > 0) return false;
  std::size_t i = 0;
  while (i < t.size() && (is_digit(t[i]) || t[i] == '.' || t[i] == 'h' || t[i] == 'm')) ++i;
  if (i == 0) return false;
  std::string_view unit = t.substr(i);
  return unit == "ns" || unit == "\xC2\xB5s" || unit == "ms" || unit == "s";
}

// Replaces the time stamp and the latency of every request log line with "<time>" and
// "<latency>" after checking their shapes; a line of another shape is left as it is.
std::string mask_lines(const std::string& out) {
  std::string res;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t end = out.find('\n', pos);
    end = end == std::string::npos ? out.size() : end + 1;
    std::string line = out.substr(pos, end - pos);
    pos = end;
    if (line.rfind("[pong] ", 0) == 0 && line.size() > 28 && is_time_stamp(std::string_view(line).substr(7, 21))) {
      std::string masked = "[pong] <time>" + line.substr(28);
      // "| 200 |" or the coloured form, then the latency between "| " and " | ".
      std::size_t bar = masked.find('|', 15);
      std::size_t q = bar == std::string::npos ? bar : masked.find(" | ", bar + 1);
      if (bar != std::string::npos && q != std::string::npos && masked[bar + 1] == ' ' &&
          is_latency_field(std::string_view(masked).substr(bar + 2, q - bar - 2)))
        masked.replace(bar + 2, q - bar - 2, "<latency>");
      line = masked;
    }
    res += line;
  }
  return res;
}

// Waits until standard output holds `n` line breaks; returns it.
std::string wait_lines(process& p, std::size_t n, ms timeout = 5000ms) {
  auto count = [&] {
    const std::string& o = p.out();
    return static_cast<std::size_t>(std::count(o.begin(), o.end(), '\n'));
  };
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (count() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return p.out();
}

TEST(RequestLog, PingLineFromIpv4AndIpv6Peers) {
  server s("release");
  {
    client c(s.port);
    c.send(kGet);
    c.read_response();
  }
  EXPECT_EQ(mask_lines(wait_lines(s.proc, 1)), "[pong] <time> | 200 | <latency> |       127.0.0.1 | GET      \"/ping\"\n");
  {
    client c(s.port, true);
    c.send(kGet);
    c.read_response();
  }
  EXPECT_EQ(mask_lines(wait_lines(s.proc, 2)),
            "[pong] <time> | 200 | <latency> |       127.0.0.1 | GET      \"/ping\"\n"
            "[pong] <time> | 200 | <latency> |             ::1 | GET      \"/ping\"\n");
}

TEST(RequestLog, PathQueryAndForwardingHeaders) {
  server s("release");
  client c(s.port);
  const char* requests[] = {
      "GET /ping?x=1 HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /ping? HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /p%69ng?a=%20b HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 203.0.113.7\r\nX-Real-IP: 198.51.100.1\r\n\r\n",
      "GET /%22%5C%0A%09%FF%C2%A0%C3%A9 HTTP/1.1\r\nHost: x\r\n\r\n",
      "get /ping HTTP/1.1\r\nHost: x\r\n\r\n",
      "PROPFIND /ping HTTP/1.1\r\nHost: x\r\n\r\n",
  };
  for (const char* r : requests) {
    c.send(r);
    c.read_response();
  }
  EXPECT_EQ(mask_lines(wait_lines(s.proc, 6)),
            "[pong] <time> | 200 | <latency> |       127.0.0.1 | GET      \"/ping?x=1\"\n"
            "[pong] <time> | 200 | <latency> |       127.0.0.1 | GET      \"/ping\"\n"
            "[pong] <time> | 200 | <latency> |       127.0.0.1 | GET      \"/ping?a=%20b\"\n"
            "[pong] <time> | 404 | <latency> |       127.0.0.1 | GET      \"/\\\"\\\\\\n\\t\\xff\\u00a0\xC3\xA9\"\n"
            "[pong] <time> | 404 | <latency> |       127.0.0.1 | get      \"/ping\"\n"
            "[pong] <time> | 404 | <latency> |       127.0.0.1 | PROPFIND  \"/ping\"\n");
}

TEST(RequestLog, NotFoundLineIsWrittenBeforeTheAnswerAndTheRedirectHasNone) {
  server s("release");
  client c(s.port);
  c.send("GET /ping/ HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read_response().substr(0, 12), "HTTP/1.1 301");
  c.send("GET /nope HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string answer = c.read_response();
  EXPECT_NE(answer.find("404 page not found"), std::string::npos);
  // The line was written before the answer left, so it is in the pipe already.
  EXPECT_EQ(mask_lines(s.proc.out()), "[pong] <time> | 404 | <latency> |       127.0.0.1 | GET      \"/nope\"\n");
}

// Starts the binary with standard output on a terminal or a pipe and TERM as given.
struct raw_server {
  int port = free_port();
  process proc;
  raw_server(bool pty, std::optional<std::string> term)
      : proc(pong_binary(), [&] {
          spawn_options o;
          o.stdout_pty = pty;
          o.env = {{"PONG_MODE", "release"}, {"PORT", std::to_string(port)}, {"TERM", term}};
          return o;
        }()) {
    if (!proc.wait_listening(port)) throw std::runtime_error("server did not start listening");
  }
};

// One ping and one not-found request; the lines with "\r\n" of a terminal made "\n".
std::string two_lines(raw_server& s) {
  client c(s.port);
  c.send(kGet);
  c.read_response();
  c.send("GET /nope HTTP/1.1\r\nHost: x\r\n\r\n");
  c.read_response();
  std::string out = wait_lines(s.proc, 2);
  std::string res;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (!(out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n')) res += out[i];
  return mask_lines(res);
}

const std::string kPlain =
    "[pong] <time> | 200 | <latency> |       127.0.0.1 | GET      \"/ping\"\n"
    "[pong] <time> | 404 | <latency> |       127.0.0.1 | GET      \"/nope\"\n";

TEST(RequestLog, ColoursOnATerminalOnly) {
  const std::string coloured =
      "[pong] <time> |\x1b[97;42m 200 \x1b[0m| <latency> |       127.0.0.1 |\x1b[97;44m GET     \x1b[0m \"/ping\"\n"
      "[pong] <time> |\x1b[90;43m 404 \x1b[0m| <latency> |       127.0.0.1 |\x1b[97;44m GET     \x1b[0m \"/nope\"\n";
  struct tc {
    const char* name;
    bool pty;
    std::optional<std::string> term;
    const std::string& want;
  } cases[] = {
      {"terminal", true, "xterm-256color", coloured},
      {"terminal, TERM unset", true, std::nullopt, coloured},
      {"terminal, TERM=DUMB", true, "DUMB", coloured},
      {"terminal, TERM=dumb", true, "dumb", kPlain},
      {"pipe", false, "xterm-256color", kPlain},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    raw_server s(t.pty, t.term);
    EXPECT_EQ(two_lines(s), t.want);
  }
}

// The time stamp of the first log line read as if it were UTC, minus the current time.
long stamp_minus_now(const std::string& out) {
  std::tm tm{};
  if (out.size() < 28 || !is_time_stamp(std::string_view(out).substr(7, 21))) return 1L << 40;
  auto num = [&](std::size_t at, std::size_t n) { return std::stoi(out.substr(at, n)); };
  tm.tm_year = num(7, 4) - 1900;
  tm.tm_mon = num(12, 2) - 1;
  tm.tm_mday = num(15, 2);
  tm.tm_hour = num(20, 2);
  tm.tm_min = num(23, 2);
  tm.tm_sec = num(26, 2);
  return static_cast<long>(timegm(&tm) - std::time(nullptr));
}

TEST(RequestLog, TimeStampInTheZoneOfTz) {
  struct tc {
    const char* tz;
    long offset;  // seconds east of UTC
  } cases[] = {{"UTC", 0}, {"Asia/Kolkata", 5 * 3600 + 30 * 60}};
  for (const auto& t : cases) {
    SCOPED_TRACE(t.tz);
    server s("release", {{"TZ", t.tz}});
    client c(s.port);
    c.send(kGet);
    c.read_response();
    long diff = stamp_minus_now(wait_lines(s.proc, 1)) - t.offset;
    EXPECT_LE(std::labs(diff), 120) << s.proc.out();
  }
}

// Standard output that nobody reads fills and blocks the worker that writes to it; the workers
// waiting for it meanwhile use no processor time, and all is served once it is read again.
TEST(RequestLog, WorkersWaitingForABlockedStandardOutputUseNoProcessorTime) {
  server s("release");
  const std::string get = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string many;
  for (int i = 0; i < 300; ++i) many += get;
  // Connections on every worker, each with more requests than the pipe has room for lines.
  std::vector<std::unique_ptr<client>> clients;
  for (int i = 0; i < 32; ++i) {
    clients.push_back(std::make_unique<client>(s.port));
    clients.back()->send(many);
  }
  std::this_thread::sleep_for(500ms);
  long before = cpu_time_ms(s.proc.pid());
  std::this_thread::sleep_for(1000ms);
  long used = cpu_time_ms(s.proc.pid()) - before;
  EXPECT_LT(used, 50) << used << " ms of processor time in a second of waiting";
  // Reading standard output again lets every answer out.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      s.proc.out();
      std::this_thread::sleep_for(1ms);
    }
  });
  int answered = 0;
  for (auto& c : clients)
    for (int i = 0; i < 300 && c->read_response(5000ms).substr(0, 15) == "HTTP/1.1 200 OK"; ++i) ++answered;
  stop = true;
  reader.join();
  EXPECT_EQ(answered, 32 * 300);
}

TEST(RequestLog, ConcurrentRequestsGiveWholeLines) {
  server s("release");
  constexpr int kClients = 16, kRequests = 20;
  // Lines longer than a pipe's atomic write, so only the output lock keeps them apart.
  const std::string filler(5000, 'f');
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      client c(s.port, i % 2 == 1);
      for (int j = 0; j < kRequests; ++j) {
        c.send("GET /ping?c=" + std::to_string(i) + "&r=" + std::to_string(j) + "&" + filler +
               " HTTP/1.1\r\nHost: x\r\n\r\n");
        c.read_response(10000ms);
      }
    });
  }
  // Keep reading standard output while the clients run, so the pipe never fills.
  std::string out = wait_lines(s.proc, kClients * kRequests, 60000ms);
  for (auto& t : threads) t.join();
  out = wait_lines(s.proc, kClients * kRequests, 5000ms);

  std::set<std::string> seen;
  std::size_t pos = 0, lines = 0;
  while (pos < out.size()) {
    std::size_t end = out.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = mask_lines(out.substr(pos, end + 1 - pos));
    pos = end + 1;
    ++lines;
    std::size_t q = line.find("\"/ping?c=");
    ASSERT_NE(q, std::string::npos) << line.substr(0, 200);
    std::string head = line.substr(0, q);
    EXPECT_TRUE(head == "[pong] <time> | 200 | <latency> |       127.0.0.1 | GET      " ||
                head == "[pong] <time> | 200 | <latency> |             ::1 | GET      ")
        << head;
    std::size_t amp = line.find('&', q + 9);
    std::size_t amp2 = line.find('&', amp + 1);
    ASSERT_NE(amp2, std::string::npos);
    EXPECT_EQ(line.substr(amp2), "&" + filler + "\"\n");
    seen.insert(line.substr(q + 9, amp2 - q - 9));
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kClients * kRequests));
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kClients * kRequests));
}

}  // namespace
