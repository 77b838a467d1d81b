#include "server/parser.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "server/tokens.hpp"
#include "text/hex.hpp"

namespace server {

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }

bool is_alnum(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_alpha(unsigned char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }

std::string_view trim_blank(std::string_view v) noexcept {
  while (!v.empty() && is_blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_blank(v.back())) v.remove_suffix(1);
  return v;
}

// Byte classes of the head, one table lookup per byte.
enum : std::uint8_t {
  k_tchar = 1,       // token character
  k_name = 2,        // may stand in a header name: token characters and the blank
  k_value = 4,       // may stand in a header value
  k_host_value = 8,  // may stand in a Host value
};

constexpr std::uint8_t byte_class(unsigned char c) noexcept {
  std::uint8_t k = 0;
  bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  constexpr std::string_view tchar_marks = "!#$%&'*+-.^_`|~";
  constexpr std::string_view host_marks = "!$%&'()*+,-.:;=[]_~";
  if (alnum || tchar_marks.find(static_cast<char>(c)) != npos) k |= k_tchar | k_name;
  if (c == ' ') k |= k_name;
  if (!((c < 0x20 && c != '\t') || c == 0x7f)) k |= k_value;
  if (alnum || (c != 0 && host_marks.find(static_cast<char>(c)) != npos)) k |= k_host_value;
  return k;
}

struct byte_table {
  std::uint8_t k[256];
  constexpr byte_table() : k() {
    for (int c = 0; c < 256; ++c) k[c] = byte_class(static_cast<unsigned char>(c));
  }
};
constexpr byte_table classes;

bool has_class(char c, std::uint8_t k) noexcept { return (classes.k[static_cast<unsigned char>(c)] & k) != 0; }

// Canonical letter case for a name known to hold no blank.
void make_canonical(char* name, std::size_t len) noexcept {
  bool upper = true;
  for (std::size_t i = 0; i < len; ++i) {
    char c = name[i];
    bool letter = ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    if (letter) name[i] = upper ? static_cast<char>(c & ~0x20) : static_cast<char>(c | 0x20);
    upper = c == '-';
  }
}

// The offset of the first LF in [from, len), or npos.
std::size_t find_lf(const char* data, std::size_t from, std::size_t len) noexcept {
  if (from >= len) return npos;
  const void* p = std::memchr(data + from, '\n', len - from);
  return p ? static_cast<std::size_t>(static_cast<const char*>(p) - data) : npos;
}

// The end of a line's content: its LF, or the CR right before it.
std::size_t content_end(const char* data, std::size_t start, std::size_t lf) noexcept {
  return (lf > start && data[lf - 1] == '\r') ? lf - 1 : lf;
}

// ---- The request target -----------------------------------------------------------------

bool is_ctl(unsigned char c) noexcept { return c < 0x20 || c == 0x7f; }

// Bytes a host may hold unescaped.
bool host_char(unsigned char c) noexcept {
  if (c >= 0x80 || is_alnum(c)) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '!': case '$': case '&': case '\'': case '(':
    case ')': case '*': case '+': case ',': case ';': case '=': case ':': case '[': case ']':
    case '<': case '>': case '"':
      return true;
    default:
      return false;
  }
}

// Bytes user information may hold.
bool userinfo_char(unsigned char c) noexcept {
  if (is_alnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
      return true;
    default:
      return false;
  }
}

// "" or ":" followed by digits only.
bool valid_optional_port(std::string_view p) noexcept {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (std::size_t i = 1; i < p.size(); ++i)
    if (!is_digit(static_cast<unsigned char>(p[i]))) return false;
  return true;
}

// Appends the decoded host text to `out`. Outside a zone an escape may only stand for a byte of
// 0x80 or above, or for "%" itself ("%25").
bool unescape_host(std::string_view in, bool zone, std::string& out) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = text::hex_value(in[i + 1]), lo = text::hex_value(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      if (!zone && hi < 8 && in.substr(i, 3) != "%25") return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (!host_char(c)) {
      return false;
    } else {
      out += static_cast<char>(c);
    }
  }
  return true;
}

// A host with an optional port: a name or an address, or a bracketed IPv6 literal with an
// optional zone ("%25" and the zone) inside the brackets.
bool parse_host(std::string_view h, std::string& out) {
  if (!h.empty() && h[0] == '[') {
    std::size_t close = h.rfind(']');
    if (close == npos || !valid_optional_port(h.substr(close + 1))) return false;
    std::size_t zone = h.substr(0, close).find("%25");
    if (zone != npos)
      return unescape_host(h.substr(0, zone), false, out) &&
             unescape_host(h.substr(zone, close - zone), true, out) &&
             unescape_host(h.substr(close), false, out);
  } else if (std::size_t colon = h.rfind(':'); colon != npos) {
    if (!valid_optional_port(h.substr(colon))) return false;
  }
  return unescape_host(h, false, out);
}

// An authority: optional user information up to the last "@" (checked, then dropped), then
// the host with its port.
bool parse_authority(std::string_view a, std::string& host) {
  host.clear();
  if (std::size_t at = a.rfind('@'); at != npos) {
    std::string_view user = a.substr(0, at);
    for (std::size_t i = 0; i < user.size(); ++i) {
      if (!userinfo_char(static_cast<unsigned char>(user[i]))) return false;
      if (user[i] == '%' &&
          (i + 2 >= user.size() || text::hex_value(user[i + 1]) < 0 || text::hex_value(user[i + 2]) < 0))
        return false;
    }
    a.remove_prefix(at + 1);
  }
  return parse_host(a, host);
}

// The length of the scheme at the front of `t` (letters, then letters, digits, "+", "-" or
// ".", then ":"), or 0 when `t` does not begin with one.
std::size_t scheme_length(std::string_view t) noexcept {
  if (t.empty() || !is_alpha(static_cast<unsigned char>(t[0]))) return 0;
  for (std::size_t i = 1; i < t.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (c == ':') return i;
    if (!is_alnum(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

bool parse_target(std::string_view t, bool connect, url& u) {
  u.scheme.clear();
  u.host.clear();
  u.path.clear();
  u.raw_path = {};
  u.raw_query = {};
  u.has_query = false;
  u.opaque = {};

  if (connect && (t.empty() || t[0] != '/')) return parse_authority(t, u.host);

  if (t.empty()) return false;
  for (unsigned char c : t)
    if (is_ctl(c)) return false;
  if (t == "*") {
    u.path = "*";
    u.raw_path = t;
    return true;
  }
  std::string_view rest = t;
  std::size_t scheme = scheme_length(t);
  if (scheme > 0) {
    u.scheme.assign(t.data(), scheme);
    for (char& c : u.scheme)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    rest.remove_prefix(scheme + 1);
  }
  if (std::size_t q = rest.find('?'); q != npos) {
    u.has_query = true;
    u.raw_query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (scheme > 0) {
    if (rest.empty() || rest[0] != '/') {
      u.opaque = rest;
      return true;
    }
    if (rest.size() >= 2 && rest[1] == '/') {
      std::size_t slash = rest.find('/', 2);
      std::string_view authority = rest.substr(2, slash == npos ? npos : slash - 2);
      if (!parse_authority(authority, u.host)) return false;
      rest = slash == npos ? std::string_view() : rest.substr(slash);
    }
  } else if (rest.empty() || rest[0] != '/') {
    return false;
  }
  u.raw_path = rest;
  return unescape_path(rest, u.path);
}

// ---- The request line and the header lines -------------------------------------------------

bool parse_request_line(std::string_view line, request& req) {
  std::size_t sp1 = line.find(' ');
  if (sp1 == npos) return false;
  std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == npos) return false;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.proto = line.substr(sp2 + 1);
  if (req.method.empty()) return false;
  for (char c : req.method)
    if (!has_class(c, k_tchar)) return false;
  std::string_view p = req.proto;
  if (p.size() != 8 || p.substr(0, 5) != "HTTP/" || p[6] != '.' || !is_digit(static_cast<unsigned char>(p[5])) ||
      !is_digit(static_cast<unsigned char>(p[7])))
    return false;
  req.major = p[5] - '0';
  req.minor = p[7] - '0';
  return parse_target(req.target, req.method == "CONNECT", req.uri);
}

struct header_line {
  bool ok = false;
  std::string_view name;   // empty: the line is skipped
  std::string_view value;
};

// Takes the header line that starts at `start`, whose first physical line ends with the LF at
// `first_lf` and whose last one with the LF at `last_lf`. Continuation lines are joined in
// place, each part trimmed and the parts joined by one blank, and the rest up to `last_lf` is
// filled with blanks, so the line reads the same when it is taken again. The name is made
// canonical in place.
header_line take_header_line(char* data, std::size_t start, std::size_t first_lf, std::size_t last_lf) {
  std::size_t stop = content_end(data, start, first_lf);
  if (first_lf != last_lf) {
    std::string_view first = trim_blank(std::string_view(data + start, stop - start));
    std::size_t w = start + first.size();
    std::size_t p = first_lf + 1;
    while (p <= last_lf) {
      std::size_t e = find_lf(data, p, last_lf + 1);
      std::string_view part = trim_blank(std::string_view(data + p, content_end(data, p, e) - p));
      data[w++] = ' ';
      std::memmove(data + w, part.data(), part.size());
      w += part.size();
      p = e + 1;
    }
    std::memset(data + w, ' ', last_lf - w);
    stop = w;
  }
  header_line h;
  std::size_t colon = start;
  bool blank = false;
  for (; colon < stop && data[colon] != ':'; ++colon) {
    if (!has_class(data[colon], k_name)) return h;
    blank = blank || data[colon] == ' ';
  }
  if (colon == stop) return h;
  h.ok = true;
  if (colon == start) return h;
  std::string_view value = trim_blank(std::string_view(data + colon + 1, stop - colon - 1));
  for (char c : value)
    if (!has_class(c, k_value)) {
      h.ok = false;
      return h;
    }
  if (!blank) make_canonical(data + start, colon - start);
  h.name = std::string_view(data + start, colon - start);
  h.value = value;
  return h;
}

// The end of the head (just past its empty line) in [0, len), or npos. `from` carries the
// search over from one call to the next.
std::size_t find_head_end(const char* data, std::size_t len, std::size_t& from) noexcept {
  std::size_t i = from;
  for (;;) {
    std::size_t k = find_lf(data, i, len);
    if (k == npos) {
      from = len;
      return npos;
    }
    if (k + 1 >= len || (data[k + 1] == '\r' && k + 2 >= len)) {
      from = k;
      return npos;
    }
    if (data[k + 1] == '\n') return k + 2;
    if (data[k + 1] == '\r' && data[k + 2] == '\n') return k + 3;
    i = k + 1;
  }
}

// Checks the complete lines of a head whose empty line has not arrived; false on the first
// malformed one.
bool check_complete_lines(char* data, std::size_t len, request& req, head_scan& s) {
  if (s.headers == 0) {
    std::size_t lf = find_lf(data, s.lf_from, len);
    if (lf == npos) {
      s.lf_from = len;
      return true;
    }
    if (!parse_request_line(std::string_view(data, content_end(data, 0, lf)), req)) return false;
    s.headers = s.line = s.line_next = s.lf_from = lf + 1;
  }
  for (;;) {
    if (s.line_next == s.line) {
      // The first physical line of a header line.
      std::size_t lf = find_lf(data, std::max(s.lf_from, s.line_next), len);
      if (lf == npos) {
        s.lf_from = len;
        return true;
      }
      if (content_end(data, s.line, lf) == s.line) return true;  // the empty line
      if (s.line == s.headers && is_blank(data[s.line])) return false;
      s.line_next = s.lf_from = lf + 1;
      continue;
    }
    if (s.line_next >= len) return true;
    if (is_blank(data[s.line_next])) {
      std::size_t lf = find_lf(data, std::max(s.lf_from, s.line_next), len);
      if (lf == npos) {
        s.lf_from = len;
        return true;
      }
      s.line_next = s.lf_from = lf + 1;
      continue;
    }
    if (!take_header_line(data, s.line, find_lf(data, s.line, len), s.line_next - 1).ok) return false;
    s.line = s.line_next;
  }
}

// A Content-Length value: digits only, at most the largest signed 64-bit value.
bool parse_digits_only(std::string_view v, std::int64_t& out) noexcept {
  if (v.empty()) return false;
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  std::int64_t n = 0;
  for (unsigned char c : v) {
    if (!is_digit(c)) return false;
    int d = c - '0';
    if (n > (max - d) / 10) return false;
    n = n * 10 + d;
  }
  out = n;
  return true;
}

// Adds the names of a Trailer value to the announced trailers; false on a forbidden one.
bool add_trailers(std::string_view v, std::vector<std::string>& out) {
  for (;;) {
    std::size_t comma = v.find(',');
    std::string_view n = trim_blank(v.substr(0, comma));
    if (!n.empty()) {
      std::string name(n);
      canonicalize(name.data(), name.size());
      if (name == "Transfer-Encoding" || name == "Trailer" || name == "Content-Length") return false;
      bool seen = false;
      for (const auto& t : out) seen = seen || t == name;
      if (!seen) out.push_back(std::move(name));
    }
    if (comma == npos) return true;
    v.remove_prefix(comma + 1);
  }
}

void reset(request& req) {
  req.method = req.target = req.proto = {};
  req.major = 1;
  req.minor = 1;
  req.headers.clear();
  req.host.clear();
  req.has_host = false;
  req.host_header = {};
  req.header_lines = 0;
  req.content_length = 0;
  req.chunked = false;
  req.trailers.clear();
  req.close = false;
  req.close_request = false;
  req.http10_keep_alive = false;
  req.preface = false;
}

// Parses the complete head [0, end).
parse_result build(char* data, std::size_t end, request& req) {
  reset(req);
  std::size_t lf = find_lf(data, 0, end);
  if (!parse_request_line(std::string_view(data, content_end(data, 0, lf)), req)) return {parse_status::bad_request};

  int hosts = 0, codings = 0, lengths = 0;
  bool lengths_differ = false, has_trailer = false, has_cache_control = false;
  bool conn_close = false, conn_keep_alive = false, has_connection = false;
  std::string_view coding, length, pragma, connection;
  bool has_pragma = false;

  const std::size_t first = lf + 1;
  std::size_t pos = first;
  for (;;) {
    lf = find_lf(data, pos, end);
    if (content_end(data, pos, lf) == pos) break;
    if (pos == first && is_blank(data[pos])) return {parse_status::bad_request};
    std::size_t last = lf;
    while (is_blank(data[last + 1])) last = find_lf(data, last + 1, end);
    header_line h = take_header_line(data, pos, lf, last);
    if (!h.ok) return {parse_status::bad_request};
    ++req.header_lines;
    pos = last + 1;
    if (h.name.empty()) continue;
    if (h.name == "Host") {
      if (hosts++ == 0) req.host_header = h.value;
      continue;
    }
    if (h.name == "Transfer-Encoding") {
      if (codings++ == 0) coding = h.value;
      continue;
    }
    if (h.name == "Content-Length") {
      if (lengths++ == 0) length = h.value;
      else lengths_differ = lengths_differ || h.value != length;
    } else if (h.name == "Connection") {
      if (!has_connection) connection = h.value;
      has_connection = true;
      conn_close = conn_close || has_list_token(h.value, "close");
      conn_keep_alive = conn_keep_alive || has_list_token(h.value, "keep-alive");
    } else if (h.name == "Pragma") {
      if (!has_pragma) pragma = h.value;
      has_pragma = true;
    } else if (h.name == "Cache-Control") {
      has_cache_control = true;
    } else if (h.name == "Trailer") {
      has_trailer = true;
    }
    req.headers.push_back({h.name, h.value});
  }

  if (hosts > 1) return {parse_status::bad_request};
  req.has_host = hosts > 0;

  // Body framing.
  if (codings > 0 && req.at_least(1, 1)) {
    if (codings > 1 || !iequals(coding, "chunked")) return {parse_status::bad_coding};
    req.chunked = true;
    req.content_length = -1;
  } else if (lengths > 0) {
    if (lengths_differ || !parse_digits_only(length, req.content_length)) return {parse_status::bad_request};
  }
  if (req.chunked && has_trailer) {
    for (const auto& f : req.headers)
      if (f.name == "Trailer" && !add_trailers(f.value, req.trailers)) return {parse_status::bad_request};
  }
  if ((req.chunked && (lengths > 0 || has_trailer)) || lengths > 1) {
    bool kept_length = false;
    std::size_t w = 0;
    for (std::size_t i = 0; i < req.headers.size(); ++i) {
      const auto& f = req.headers[i];
      if (f.name == "Content-Length") {
        if (req.chunked || kept_length) continue;
        kept_length = true;
      } else if (req.chunked && f.name == "Trailer") {
        continue;
      }
      req.headers[w++] = f;
    }
    req.headers.resize(w);
  }

  if (has_pragma && pragma == "no-cache" && !has_cache_control) req.headers.push_back({"Cache-Control", "no-cache"});

  const bool http10 = req.major == 1 && req.minor == 0;
  if (http10) req.close = conn_close || !conn_keep_alive;
  else req.close = conn_close || req.major < 1;
  req.close_request = req.close || has_token(connection, "close");
  req.http10_keep_alive = http10 && has_token(connection, "keep-alive");

  if (!req.uri.host.empty()) req.host = req.uri.host;
  else req.host.assign(req.host_header.data(), req.host_header.size());
  return {parse_status::ok, end};
}

}  // namespace

void canonicalize(char* name, std::size_t len) noexcept {
  if (std::memchr(name, ' ', len) == nullptr) make_canonical(name, len);
}

bool unescape_path(std::string_view in, std::string& out) {
  std::size_t pct = in.find('%');
  if (pct == npos) {
    out.assign(in.data(), in.size());
    return true;
  }
  out.assign(in.data(), pct);
  for (std::size_t i = pct; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = text::hex_value(in[i + 1]), lo = text::hex_value(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

parse_result parse_request(char* data, std::size_t len, request& req, head_scan* scan) {
  head_scan local;
  head_scan& s = scan ? *scan : local;
  std::size_t end = find_head_end(data, len, s.end_from);
  if (end != npos) return build(data, end, req);
  if (!check_complete_lines(data, len, req, s)) return {parse_status::bad_request};
  return {parse_status::incomplete};
}

check_result check_request(const request& req) noexcept {
  check_result r;
  r.preface = req.method == "PRI" && req.target == "*" && req.proto == "HTTP/2.0" && req.header_lines == 0;
  if (!r.preface && req.major != 1) {
    r.answer = fixed_answer::bad_version;
    return r;
  }
  if (req.at_least(1, 1) && !req.has_host && !r.preface && req.method != "CONNECT") {
    r.answer = fixed_answer::missing_host;
    return r;
  }
  if (req.has_host) {
    for (unsigned char c : req.host_header)
      if (!has_class(static_cast<char>(c), k_host_value)) {
        r.answer = fixed_answer::malformed_host;
        return r;
      }
  }
  for (const auto& h : req.headers)
    if (h.name.find(' ') != npos) {
      r.answer = fixed_answer::invalid_header_name;
      return r;
    }
  return r;
}

void mark_preface(request& req) noexcept {
  req.preface = true;
  req.content_length = -1;
  req.close = true;
  req.close_request = true;
}

}  // namespace server
