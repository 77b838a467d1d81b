// Pipelines of every kind of request, drawn from a seeded generator and sent on many connections
// at once in random cuts, each answer checked byte for byte and in order; and the fixed shapes in
// which a request body crosses the server's 4096-byte read with more requests behind it.
//
// The mix runs seeds 1 to 4. PONG_MIX_SEED=N runs seed N alone, PONG_MIX_SEEDS=K runs K seeds in a
// row from the first (1 or N), and PONG_MIX_MAX_BODY=N keeps every request body at N bytes or less.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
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

// The random mix: every kind of request with its answer, pipelines of a few dozen drawn from a
// seeded generator, and many connections sending them at once.

constexpr std::uint64_t kFirstSeed = 1;
constexpr std::uint64_t kDefaultSeeds = 4;
constexpr int kConnections = 28;

std::string random_text(rng_type& rng, std::string_view alphabet, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += alphabet[pick(rng, 0, alphabet.size() - 1)];
  return s;
}

const std::string kNotFoundHead =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 18\r\n\r\n";
const std::string kOptions = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n";
const std::string kPing10KeepAlive =
    "HTTP/1.0 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nDate: <date>\r\nContent-Length: "
    "18\r\nConnection: keep-alive\r\n\r\n{\"message\":\"pong\"}";
const std::string kHead10KeepAlive =
    "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 18\r\nConnection: "
    "keep-alive\r\n\r\n";
const std::string kPing10 =
    "HTTP/1.0 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nDate: <date>\r\nContent-Length: "
    "18\r\n\r\n{\"message\":\"pong\"}";

exchange head_ping() { return {"HEAD /ping", head11("HEAD", "/ping"), kNotFoundHead}; }
exchange get_not_found(std::string_view target) {
  return {"GET " + std::string(target), head11("GET", target), not_found_answer};
}

// GET "/ping/" with `query` ("" or from its "?" on): the redirect to the target without the slash.
exchange get_redirect(const std::string& query) {
  std::string location = "/ping" + query;
  std::string link;
  for (char c : location) link += c == '&' ? std::string("&amp;") : std::string(1, c);
  std::string body = "<a href=\"" + link + "\">Moved Permanently</a>.\n\n";
  return {"GET /ping/" + query, head11("GET", "/ping/" + query),
          "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: " + location +
              "\r\nDate: <date>\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body};
}

// Chunk sizes adding up to `total`: tiny, middling and large ones mixed.
std::vector<std::size_t> chunk_sizes(rng_type& rng, std::size_t total) {
  std::vector<std::size_t> sizes;
  while (total > 0) {
    std::size_t r = pick(rng, 0, 2);
    std::size_t n = r == 0 ? pick(rng, 1, 16) : r == 1 ? pick(rng, 17, 1500) : pick(rng, 1501, 30000);
    n = std::min(n, total);
    sizes.push_back(n);
    total -= n;
  }
  return sizes;
}

// The largest request body of the mix.
std::size_t max_body() {
  static const std::size_t max = [] {
    const char* s = std::getenv("PONG_MIX_MAX_BODY");
    return s && *s ? static_cast<std::size_t>(std::strtoull(s, nullptr, 10)) : std::size_t{262143};
  }();
  return max;
}

// A body size: many small, many within a few hundred bytes of a multiple of 4096, some larger.
std::size_t body_size(rng_type& rng, std::size_t max) {
  max = std::min(max, max_body());
  std::size_t r = pick(rng, 0, 99);
  std::size_t n;
  if (r < 30) n = pick(rng, 0, 64);
  else if (r < 60) n = pick(rng, 1, 17) * 4096 + pick(rng, 0, 300) - 150;
  else if (r < 85) n = pick(rng, 65, 12000);
  else n = pick(rng, 12001, max);
  return std::min(n, max);
}

exchange options(const std::string& body_framing, const std::string& body, const std::string& what) {
  return {"OPTIONS * " + what, "OPTIONS * HTTP/1.1\r\nHost: x\r\n" + body_framing + "\r\n" + body, kOptions};
}

const char* const kNotFoundTargets[] = {"/foo", "/pingx", "/ping/x", "/PING", "//ping", "/", "/ping//"};
const char* const kPostTargets[] = {"/ping", "/foo", "/ping/"};
constexpr std::string_view kQueryText = "abxyz019=&";

template <std::size_t N>
const char* one_of(rng_type& rng, const char* const (&list)[N]) {
  return list[pick(rng, 0, N - 1)];
}

// A request that carries no body, for the end of a pipeline.
exchange random_bodiless(rng_type& rng) {
  switch (pick(rng, 0, 5)) {
    case 0: return get_ping();
    case 1: return head_ping();
    case 2: return get_not_found(one_of(rng, kNotFoundTargets));
    case 3: return get_redirect(chance(rng, 2) ? "" : "?" + random_text(rng, kQueryText, pick(rng, 0, 12)));
    case 4: return options("", "", "no body");
    default: return post(one_of(rng, kPostTargets), "");
  }
}

exchange random_exchange(rng_type& rng) {
  std::size_t r = pick(rng, 0, 99);
  if (r < 14) return get_ping(chance(rng, 3) ? "/ping?n=" + std::to_string(rng() % 100000) : "/ping");
  if (r < 20) return head_ping();
  if (r < 28) {
    std::string target = one_of(rng, kNotFoundTargets);
    if (chance(rng, 2)) target += "?" + random_text(rng, kQueryText, pick(rng, 0, 10));
    return get_not_found(target);
  }
  if (r < 34) return get_redirect(chance(rng, 3) ? "" : "?" + random_text(rng, kQueryText, pick(rng, 0, 16)));
  if (r < 64) {
    std::size_t n = body_size(rng, 70000);
    exchange e = post(one_of(rng, kPostTargets), random_bytes(rng, n));
    if (n == 0 && chance(rng, 2)) e = {"POST /ping without a length", head11("POST", "/ping"), not_found_answer};
    return e;
  }
  if (r < 76) {
    std::size_t total = chance(rng, 20) ? std::min(max_body(), pick(rng, 70001, 262143)) : body_size(rng, 70000);
    return chunked_post(rng, one_of(rng, kPostTargets), chunk_sizes(rng, total));
  }
  if (r < 86) {
    std::size_t k = pick(rng, 0, 9);
    if (k < 4) return options("", "", "no body");
    if (k < 8) {
      std::size_t n = std::min(max_body(), chance(rng, 2) ? pick(rng, 1, 100) : pick(rng, 3900, 4096));
      return options("Content-Length: " + std::to_string(n) + "\r\n", random_bytes(rng, n),
                     "Content-Length " + std::to_string(n));
    }
    std::vector<std::size_t> sizes = chunk_sizes(rng, std::min(max_body(), pick(rng, 1, 1000)));
    return options("Transfer-Encoding: chunked\r\n", chunked_body(rng, sizes), "chunked");
  }
  if (chance(rng, 4)) return {"HEAD /ping HTTP/1.0 keep-alive", "HEAD /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                              kHead10KeepAlive};
  return {"GET /ping HTTP/1.0 keep-alive", "GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", kPing10KeepAlive};
}

// The same bodiless request asking to close: "Connection: close" at the end of the request's head
// and of the answer's.
exchange closing(exchange e) {
  e.kind += " Connection: close";
  e.request.insert(e.request.size() - 2, "Connection: close\r\n");
  e.answer.insert(e.answer.find("\r\n\r\n") + 2, "Connection: close\r\n");
  return e;
}

pipeline random_pipeline(rng_type& rng) {
  pipeline p;
  std::size_t count = pick(rng, 20, 48);
  for (std::size_t i = 0; i + 1 < count; ++i) p.exchanges.push_back(random_exchange(rng));
  if (chance(rng, 3)) {
    p.closes = true;
    p.exchanges.push_back(chance(rng, 6) ? exchange{"GET /ping HTTP/1.0", "GET /ping HTTP/1.0\r\n\r\n", kPing10}
                                         : closing(random_bodiless(rng)));
  } else {
    p.exchanges.push_back(random_exchange(rng));
  }
  for (auto& e : p.exchanges) {
    // A header line of random length moves every later byte against the server's reads.
    if (chance(rng, 5))
      e.request.insert(e.request.find("\r\n") + 2, "X-Pad: " + std::string(pick(rng, 1, 300), 'p') + "\r\n");
    // After a POST the server skips a CR LF before the next request line.
    if (e.request.rfind("POST ", 0) == 0 && chance(rng, 4)) {
      e.request += "\r\n";
      e.kind += " then CR LF";
    }
  }
  return p;
}

struct outcome {
  std::string received;  // Date masked
  bool ended = false;    // the server ended the stream; false on a time-out
};

// Sends the pipeline's bytes in random cuts, with short pauses now and then so that the cuts reach
// the server as separate reads, while the same connection is read to its end on this thread.
outcome run_pipeline(int port, const pipeline& p, rng_type& rng, ms timeout) {
  client c(port);
  std::string bytes = bytes_of(p);
  rng_type cuts(rng());
  std::thread sender([&] {
    std::size_t at = 0;
    while (at < bytes.size()) {
      std::size_t r = pick(cuts, 0, 2);
      std::size_t n = r == 0 ? pick(cuts, 1, 16) : r == 1 ? pick(cuts, 17, 2000) : pick(cuts, 2001, 40000);
      n = std::min(n, bytes.size() - at);
      c.send(std::string_view(bytes).substr(at, n));
      at += n;
      if (chance(cuts, 10)) std::this_thread::sleep_for(std::chrono::microseconds(pick(cuts, 50, 1500)));
    }
    if (!p.closes) c.shutdown_write();
  });
  outcome o;
  o.received = mask_date(c.read_all(timeout));
  o.ended = c.closed(0ms);
  ::shutdown(c.fd(), SHUT_RDWR);  // a send still blocked on a server that stopped reading returns
  sender.join();
  return o;
}

// The seeds to run: kDefaultSeeds from kFirstSeed, or the one of PONG_MIX_SEED; PONG_MIX_SEEDS
// of them in a row.
std::vector<std::uint64_t> seeds() {
  std::uint64_t first = kFirstSeed;
  std::uint64_t count = kDefaultSeeds;
  if (const char* s = std::getenv("PONG_MIX_SEED"); s && *s) {
    first = std::strtoull(s, nullptr, 10);
    count = 1;
  }
  if (const char* s = std::getenv("PONG_MIX_SEEDS"); s && *s)
    count = std::max<std::uint64_t>(1, std::strtoull(s, nullptr, 10));
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = 0; i < count; ++i) out.push_back(first + i);
  return out;
}

TEST(Mix, RandomPipelinesOnManyConnectionsGetEveryAnswerInOrder) {
  server s("release", {}, pong_binary(), quiet());
  for (std::uint64_t seed : seeds()) {
    std::vector<pipeline> pipelines;
    std::vector<outcome> outcomes(kConnections);
    std::vector<std::unique_ptr<rng_type>> rngs;
    std::size_t requests = 0, bytes = 0;
    for (int i = 0; i < kConnections; ++i) {
      std::seed_seq seq{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                        static_cast<std::uint32_t>(i)};
      rngs.push_back(std::make_unique<rng_type>(seq));
      pipelines.push_back(random_pipeline(*rngs.back()));
      requests += pipelines.back().exchanges.size();
      bytes += bytes_of(pipelines.back()).size();
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < kConnections; ++i)
      threads.emplace_back([&, i] { outcomes[i] = run_pipeline(s.port, pipelines[i], *rngs[i], 20000ms); });
    for (auto& t : threads) t.join();

    int failed = 0;
    for (int i = 0; i < kConnections; ++i) {
      std::string problem = check_answers(pipelines[i], outcomes[i].received, outcomes[i].ended);
      if (problem.empty()) continue;
      if (++failed <= 4) ADD_FAILURE() << "seed " << seed << ", connection " << i << ": " << problem;
    }
    std::printf("mix seed %llu: %d connections, %zu requests, %zu bytes sent: %s\n",
                static_cast<unsigned long long>(seed), kConnections, requests, bytes,
                failed ? (std::to_string(failed) + " connections failed").c_str() : "all answers");
    if (failed) {
      ADD_FAILURE() << "seed " << seed << ": " << failed << " of " << kConnections
                    << " connections failed; rerun with PONG_MIX_SEED=" << seed;
    }
  }
}

}  // namespace
