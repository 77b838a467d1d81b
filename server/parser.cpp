#include "server/parser.hpp"

#include <charconv>
#include <cstring>

#include "server/tokens.hpp"

namespace server {

namespace {

int hexval(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Finds the end of the head: the offset just past the empty line, or npos.
std::size_t find_head_end(const char* data, std::size_t len) noexcept {
  for (std::size_t i = 0; i < len; ++i) {
    if (data[i] != '\n') continue;
    if (i + 1 < len && data[i + 1] == '\n') return i + 2;
    if (i + 2 < len && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

std::string_view trim_blank(std::string_view v) noexcept {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

}  // namespace

void canonicalize(char* name, std::size_t len) noexcept {
  for (std::size_t i = 0; i < len; ++i)
    if (name[i] == ' ') return;
  bool upper = true;
  for (std::size_t i = 0; i < len; ++i) {
    char c = name[i];
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    name[i] = c;
    upper = c == '-';
  }
}

bool unescape_path(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = hexval(in[i + 1]), lo = hexval(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

parse_result parse_request(char* data, std::size_t len, request& req) {
  std::size_t end = find_head_end(data, len);
  if (end == std::string_view::npos) return {parse_status::incomplete};

  std::size_t pos = 0;
  auto next_line = [&]() -> std::string_view {
    const char* nl = static_cast<const char*>(std::memchr(data + pos, '\n', end - pos));
    std::size_t stop = static_cast<std::size_t>(nl - data);
    std::size_t e = stop;
    if (e > pos && data[e - 1] == '\r') --e;
    std::string_view line(data + pos, e - pos);
    pos = stop + 1;
    return line;
  };

  std::string_view line = next_line();
  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return {parse_status::bad_request};
  std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return {parse_status::bad_request};
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.proto = line.substr(sp2 + 1);
  if (req.method.empty()) return {parse_status::bad_request};
  for (unsigned char c : req.method)
    if (!is_tchar(c)) return {parse_status::bad_request};
  std::string_view p = req.proto;
  if (p.size() != 8 || p.substr(0, 5) != "HTTP/" || p[6] != '.' || p[5] < '0' || p[5] > '9' || p[7] < '0' ||
      p[7] > '9')
    return {parse_status::bad_request};
  req.major = p[5] - '0';
  req.minor = p[7] - '0';

  // Target: origin form and "*" only in this first slice.
  req.uri = url{};
  if (req.target.empty()) return {parse_status::bad_request};
  if (req.target == "*") {
    req.uri.path = "*";
  } else if (req.target[0] == '/') {
    std::string_view t = req.target;
    std::size_t q = t.find('?');
    req.uri.raw_path = t.substr(0, q);
    if (q != std::string_view::npos) {
      req.uri.has_query = true;
      req.uri.raw_query = t.substr(q + 1);
    }
    if (!unescape_path(req.uri.raw_path, req.uri.path)) return {parse_status::bad_request};
  } else {
    return {parse_status::bad_request};
  }

  req.headers.clear();
  req.host = {};
  req.has_host = false;
  req.content_length = 0;
  req.chunked = false;
  req.close = false;
  int hosts = 0;
  bool keep_alive = false, close = false;
  std::string_view content_length, transfer_encoding;
  while (true) {
    line = next_line();
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return {parse_status::bad_request};
    char* name = const_cast<char*>(line.data());
    canonicalize(name, colon);
    std::string_view n(name, colon);
    for (unsigned char c : n)
      if (!is_tchar(c) && c != ' ') return {parse_status::bad_request};
    std::string_view v = trim_blank(line.substr(colon + 1));
    if (n.empty()) continue;
    if (n == "Host") {
      ++hosts;
      req.host = v;
      req.has_host = true;
      continue;
    }
    if (n == "Transfer-Encoding") {
      transfer_encoding = v;
      continue;
    }
    if (n == "Content-Length") content_length = v;
    if (n == "Connection") {
      if (has_list_token(v, "close")) close = true;
      if (has_list_token(v, "keep-alive")) keep_alive = true;
    }
    req.headers.push_back({n, v});
  }
  if (hosts > 1) return {parse_status::bad_request};
  if (req.at_least(1, 1) && !transfer_encoding.empty()) {
    if (!iequals(transfer_encoding, "chunked")) return {parse_status::bad_coding};
    req.chunked = true;
    req.content_length = -1;
  } else if (!content_length.empty()) {
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(content_length.data(), content_length.data() + content_length.size(), v);
    if (ec != std::errc() || ptr != content_length.data() + content_length.size() || v < 0)
      return {parse_status::bad_request};
    req.content_length = v;
  }
  if (req.major == 1 && req.minor == 0) req.close = close || !keep_alive;
  else req.close = close || req.major < 1;
  return {parse_status::ok, end};
}

}  // namespace server
