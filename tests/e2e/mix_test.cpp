// Pipelined requests checked answer by answer, byte for byte and in order: the fixed shapes in
// which a request body crosses the server's 4096-byte read with more requests behind it.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace {

using namespace e2e;
using rng_type = std::mt19937_64;

// One request as sent and the answer it must get, Date masked.
struct exchange {
  std::string kind;  // names the request in reports
  std::string request;
  std::string answer;
};

// Inclusive.
std::size_t pick(rng_type& rng, std::size_t lo, std::size_t hi) {
  return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
}
bool chance(rng_type& rng, int one_in) { return pick(rng, 1, static_cast<std::size_t>(one_in)) == 1; }

std::string random_bytes(rng_type& rng, std::size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A request head on HTTP/1.1 with Host; `headers` are more lines, each ending in CR LF.
std::string head11(std::string_view method, std::string_view target, std::string_view headers = "") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + std::string(headers) + "\r\n";
}

exchange get_ping(std::string_view target = "/ping") {
  return {"GET " + std::string(target), head11("GET", target), ping_answer};
}
exchange post(std::string_view target, const std::string& body) {
  return {"POST " + std::string(target) + " Content-Length " + std::to_string(body.size()),
          head11("POST", target, "Content-Length: " + std::to_string(body.size()) + "\r\n") + body, not_found_answer};
}

// A chunked body of the given chunk sizes, each size line in random hex letter case, sometimes
// with a leading zero or an extension, and sometimes trailer lines after the last chunk.
std::string chunked_body(rng_type& rng, const std::vector<std::size_t>& sizes) {
  std::string out;
  char line[32];
  for (std::size_t n : sizes) {
    std::snprintf(line, sizeof line, chance(rng, 2) ? "%zx" : "%zX", n);
    if (chance(rng, 8)) out += '0';
    out += line;
    if (chance(rng, 4)) out += chance(rng, 2) ? ";a=b" : ";ext=\"v 1\"";
    out += "\r\n" + random_bytes(rng, n) + "\r\n";
  }
  out += chance(rng, 4) ? "0;a=b\r\n" : "0\r\n";
  if (chance(rng, 3)) out += "X-Trailer: " + std::to_string(rng() % 1000) + "\r\n";
  if (chance(rng, 6)) out += "X-Sum: done\r\n";
  return out + "\r\n";
}

exchange chunked_post(rng_type& rng, std::string_view target, const std::vector<std::size_t>& sizes) {
  std::size_t total = 0;
  for (std::size_t n : sizes) total += n;
  return {"POST " + std::string(target) + " chunked " + std::to_string(total) + " in " +
              std::to_string(sizes.size()) + " chunks",
          head11("POST", target, "Transfer-Encoding: chunked\r\n") + chunked_body(rng, sizes), not_found_answer};
}

struct pipeline {
  std::vector<exchange> exchanges;
  bool closes = false;  // the last request ends the connection; otherwise the client half-closes
};

std::string bytes_of(const pipeline& p) {
  std::string all;
  for (const auto& e : p.exchanges) all += e.request;
  return all;
}

// Printable form of at most `max` bytes of `s` from `at`, with its full length when cut.
std::string shown(const std::string& s, std::size_t at, std::size_t max = 240) {
  if (at > s.size()) at = s.size();
  std::string out;
  std::size_t end = std::min(s.size(), at + max);
  for (std::size_t i = at; i < end; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '\\') out += "\\\\";
    else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (end < s.size()) out += "... (" + std::to_string(s.size() - at) + " bytes)";
  return "\"" + out + "\"";
}

// Compares the masked stream with the answers of `p`, one after another: empty when all came, in
// order, and the stream ended right after the last; else what went wrong first.
std::string check_answers(const pipeline& p, const std::string& got, bool ended) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < p.exchanges.size(); ++i) {
    const exchange& e = p.exchanges[i];
    if (got.compare(at, e.answer.size(), e.answer) != 0) {
      std::string where = "request " + std::to_string(i) + " of " + std::to_string(p.exchanges.size()) + " (" +
                          e.kind + "), its answer at byte " + std::to_string(at) + " of the answers (Date masked)";
      if (at >= got.size())
        return where + ": nothing came" + (ended ? ", the stream ended" : ", the stream stayed open") +
               "\n  expected: " + shown(e.answer, 0);
      return where + "\n  expected: " + shown(e.answer, 0) + "\n  received: " + shown(got, at);
    }
    at += e.answer.size();
  }
  if (at < got.size()) return "bytes after the last answer: " + shown(got, at);
  if (!ended) return "the stream did not end after the last answer";
  return "";
}

// The service in "release" mode with its default workers and its request log on /dev/null.
spawn_options quiet() {
  spawn_options o;
  o.stdout_null = true;
  return o;
}

// A request read behind another whose body crosses the server's 4096-byte read, or comes in a
// later read: the body is dropped and every request behind it is answered. (With 4011 bytes the
// body ends with the first read.)
TEST(Mix, BodyAcrossTheReadKeepsTheRequestsBehindIt) {
  rng_type rng(7);
  auto around = [&](exchange middle) {
    pipeline p;
    p.exchanges = {get_ping(), std::move(middle), get_ping()};
    return p;
  };
  struct tc {
    std::string name;
    pipeline p;
    std::size_t pause_at = 0;  // the bytes from here on go in a second write, 50 ms later
  };
  std::vector<tc> cases = {{"GET, chunked POST of 4096 bytes, GET", around(chunked_post(rng, "/ping", {4096}))}};
  for (std::size_t n : {4011, 4012, 4013, 4050, 4095, 4096, 4097, 4100})
    cases.push_back({"GET, POST of " + std::to_string(n) + " bytes, GET", around(post("/ping", random_bytes(rng, n)))});
  {
    pipeline p;
    p.exchanges.assign(130, get_ping());
    p.exchanges.push_back(post("/ping", "fifteen bytes!!"));
    p.exchanges.push_back(get_ping());
    cases.push_back({"130 GETs, POST of 15 bytes across the read, GET", p});
  }
  {
    pipeline p = around(post("/ping", "0123456789"));
    std::size_t head = p.exchanges[0].request.size() + p.exchanges[1].request.size() - 10;
    cases.push_back({"GET and a POST head, its 10 bytes and a GET in a later write", p, head});
  }
  server s("release", {}, pong_binary(), quiet());
  for (const auto& t : cases) {
    client c(s.port);
    std::string bytes = bytes_of(t.p);
    if (t.pause_at == 0) {
      c.send(bytes);
    } else {
      c.send(std::string_view(bytes).substr(0, t.pause_at));
      std::this_thread::sleep_for(50ms);
      c.send(std::string_view(bytes).substr(t.pause_at));
    }
    c.shutdown_write();
    std::string got = mask_date(c.read_all(5000ms));
    std::string problem = check_answers(t.p, got, c.closed(0ms));
    EXPECT_TRUE(problem.empty()) << t.name << ": " << problem;
  }
}

}  // namespace
