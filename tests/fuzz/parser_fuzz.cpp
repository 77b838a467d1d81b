// libFuzzer target over the request head parser, the server checks and the chunked decoder.
// Besides surviving every input under ASan and UBSan, it holds the parser to its promises: the
// same result whether the head comes whole or in pieces (with and without a scan record), a
// second call on a parsed head gives the same request, and the request views only its head;
// and the chunked decoder gives the same bytes however its input is cut.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/chunked.hpp"
#include "server/parser.hpp"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "parser_fuzz: broken promise: %s\n", what);
  std::abort();
}

std::string dump(const server::request& r) {
  std::string s;
  auto add = [&](std::string_view v) {
    s += v;
    s += '\n';
  };
  add(r.method);
  add(r.target);
  add(r.proto);
  s += std::to_string(r.major) + "." + std::to_string(r.minor) + "\n";
  add(r.uri.scheme);
  add(r.uri.host);
  add(r.uri.path);
  add(r.uri.raw_path);
  add(r.uri.has_query ? "?" : "-");
  add(r.uri.raw_query);
  add(r.uri.opaque);
  for (const auto& h : r.headers) {
    add(h.name);
    add(h.value);
  }
  add(r.host);
  add(r.host_header);
  s += std::to_string(r.has_host) + std::to_string(r.header_lines) + "/" + std::to_string(r.content_length) +
       std::to_string(r.chunked) + std::to_string(r.close) + "\n";
  for (const auto& t : r.trailers) add(t);
  return s;
}

bool within(std::string_view v, const char* base, std::size_t len) {
  return v.empty() || (v.data() >= base && v.data() + v.size() <= base + len);
}

struct outcome {
  server::parse_status status = server::parse_status::incomplete;
  std::size_t consumed = 0;
  std::string state;
};

// Parses a heap copy of exactly `len` bytes and checks what the request views.
outcome parse_whole(const std::uint8_t* data, std::size_t len) {
  std::unique_ptr<char[]> buf(new char[len ? len : 1]);
  std::memcpy(buf.get(), data, len);
  server::request req;
  auto r = server::parse_request(buf.get(), len, req);
  outcome o{r.status, r.consumed, {}};
  if (r.status != server::parse_status::ok) return o;
  require(r.consumed > 0 && r.consumed <= len, "consumed within the input");
  const char* b = buf.get();
  require(within(req.method, b, r.consumed) && within(req.target, b, r.consumed) && within(req.proto, b, r.consumed),
          "request line views the head");
  require(within(req.host_header, b, r.consumed), "Host value views the head");
  for (const auto& h : req.headers) {
    bool added = h.name == "Cache-Control" && h.value == "no-cache";
    require(added || (within(h.name, b, r.consumed) && within(h.value, b, r.consumed)), "headers view the head");
    require(!h.name.empty(), "no empty header names");
    require(h.name != "Host" && h.name != "Transfer-Encoding", "Host and Transfer-Encoding are taken out");
  }
  require(req.chunked == (req.content_length == -1), "body length -1 exactly when chunked");
  o.state = dump(req);

  // A second call on the edited buffer must give the same request and change nothing.
  std::string before(b, len);
  auto again = server::parse_request(buf.get(), len, req);
  require(again.status == r.status && again.consumed == r.consumed, "second call: same result");
  require(dump(req) == o.state, "second call: same request");
  require(std::string_view(b, len) == before, "second call: no edits");

  auto c = server::check_request(req);
  if (c.preface) {
    require(c.answer == server::fixed_answer::none, "the preface is accepted");
    server::mark_preface(req);
  }
  require(c.answer == server::fixed_answer::none || !server::fixed_answer_bytes(c.answer).empty(), "answer bytes");
  return o;
}

// Feeds growing prefixes into one buffer whose edits carry over, each call on an exact-size copy.
outcome parse_pieces(const std::uint8_t* data, std::size_t len, std::size_t step, bool with_scan) {
  std::string grow(reinterpret_cast<const char*>(data), len);
  server::head_scan scan;
  server::request req;
  std::size_t n = 0;
  while (n < len) {
    n = std::min(n + step, len);
    std::unique_ptr<char[]> buf(new char[n]);
    std::memcpy(buf.get(), grow.data(), n);
    auto r = server::parse_request(buf.get(), n, req, with_scan ? &scan : nullptr);
    std::memcpy(grow.data(), buf.get(), n);
    if (r.status != server::parse_status::incomplete) {
      outcome o{r.status, r.consumed, {}};
      if (r.status == server::parse_status::ok) o.state = dump(req);
      return o;
    }
  }
  return {};
}

void same(const outcome& a, const outcome& b, const char* what) {
  require(a.status == b.status, what);
  require(a.consumed == b.consumed, what);
  require(a.state == b.state, what);
}

struct chunk_outcome {
  std::string data;
  std::size_t consumed = 0;
  int end = 0;  // 0 more, 1 done, 2 malformed
};

chunk_outcome decode(std::string_view in, std::size_t piece, std::size_t max_line) {
  server::chunked_decoder d(max_line);
  chunk_outcome o;
  std::size_t off = 0;
  while (off < in.size() && !d.done() && !d.failed()) {
    std::size_t n = std::min(piece, in.size() - off);
    std::unique_ptr<char[]> buf(new char[n]);
    std::memcpy(buf.get(), in.data() + off, n);
    std::string_view p(buf.get(), n);
    while (!p.empty() && !d.done() && !d.failed()) {
      auto s = d.feed(p);
      require(s.consumed <= p.size(), "chunked: consumed within the input");
      require(s.consumed > 0 || d.done() || d.failed(), "chunked: progress");
      require(s.data.empty() || (s.data.data() >= p.data() && s.data.data() + s.data.size() <= p.data() + s.consumed),
              "chunked: data within what was consumed");
      o.data += s.data;
      o.consumed += s.consumed;
      p.remove_prefix(s.consumed);
    }
    off += n;
  }
  o.end = d.done() ? 1 : d.failed() ? 2 : 0;
  require(d.body_bytes() == o.data.size(), "chunked: byte count");
  return o;
}

void fuzz_chunked(std::string_view in, unsigned seed) {
  std::size_t max_line = (seed & 1) ? 4096 : 8 + seed % 32;
  chunk_outcome whole = decode(in, in.size() + 1, max_line);
  for (std::size_t piece : {std::size_t{1}, std::size_t{2 + seed % 13}}) {
    chunk_outcome cut = decode(in, piece, max_line);
    require(cut.end == whole.end && cut.data == whole.data && cut.consumed == whole.consumed,
            "chunked: same result however the input is cut");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t len) {
  unsigned seed = 0;
  for (std::size_t i = 0; i < len; ++i) seed = seed * 31 + data[i];

  outcome whole = parse_whole(data, len);
  std::size_t step = len <= 512 ? 1 : len / 256;
  same(parse_pieces(data, len, step, true), whole, "pieces with a scan record");
  same(parse_pieces(data, len, step + 1 + seed % 61, true), whole, "larger pieces with a scan record");
  if (len <= 1024) same(parse_pieces(data, len, 1 + seed % 7, false), whole, "pieces without a scan record");

  // The chunked decoder over what follows a parsed head, and over the whole input.
  std::string_view in(reinterpret_cast<const char*>(data), len);
  if (whole.status == server::parse_status::ok) fuzz_chunked(in.substr(whole.consumed), seed);
  fuzz_chunked(in, seed >> 1);
  return 0;
}
