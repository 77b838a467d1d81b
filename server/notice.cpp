/*
 * Formats time-stamped log lines for standard error and turns arbitrary bytes into readable quoted
 * text. A notice is built completely in a local string, then handed to the write loop while a
 * mutex shared by all callers is held. Quoting is separate and takes no lock: it decodes one
 * sequence at a time, then copies it or escapes it by code point, falling back to single bytes
 * where decoding fails.
 */
#include "server/notice.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace server {

void write_all(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal interrupted the call before any byte was written, so the same range is tried
      // again. Any other error drops the rest.
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void notice(std::string_view text) {
  static std::mutex mu;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line(stamp, static_cast<std::size_t>(n));
  line += text;
  // The stamp makes the line non-empty even for empty text, so back() is valid. Text that already
  // ends in a newline gets no second one.
  if (line.back() != '\n') line += '\n';
  // Held across the whole loop in write_all, so a partial write cannot let another thread's notice
  // into the middle of this line.
  std::lock_guard lock(mu);
  write_all(2, line);
}

namespace {

// Decodes one UTF-8 sequence at the start of `s`: its length (0 when no well-formed sequence
// starts there) and code point.
std::size_t decode_utf8(std::string_view s, char32_t& cp) noexcept {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  // Lead bytes 0xc0 and 0xc1 could only begin overlong forms, and those from 0xf5 only values past
  // the Unicode range. The caller must pass a non-empty view.
  std::size_t len = c < 0x80 ? 1 : c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
  if (len == 0 || len > s.size()) return 0;
  if (len == 1) {
    cp = c;
    return 1;
  }
  // The mask keeps the lead byte's payload bits: for e2 82 ac it leaves 2, and the loop then gives
  // 0x82 and 0x20ac.
  char32_t v = c & (0x7f >> len);
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    v = (v << 6) | (b(i) & 0x3f);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not well formed.
  if ((len == 3 && v < 0x800) || (len == 4 && (v < 0x10000 || v > 0x10ffff)) || (v >= 0xd800 && v <= 0xdfff))
    return 0;
  cp = v;
  return len;
}

// Code points above U+007F that print nothing visible: C1 controls, spaces other than U+0020,
// format characters, line and paragraph separators, private use and noncharacters.
bool printable_above_ascii(char32_t r) noexcept {
  if (r <= 0x9f || r == 0xa0 || r == 0xad) return false;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61c || r == 0x6dd || r == 0x70f || r == 0x8e2) return false;
  if (r == 0x1680 || r == 0x180e) return false;
  if ((r >= 0x2000 && r <= 0x200f) || (r >= 0x2028 && r <= 0x202f) || (r >= 0x205f && r <= 0x2064) ||
      (r >= 0x2066 && r <= 0x206f) || r == 0x3000)
    return false;
  if ((r >= 0xe000 && r <= 0xf8ff) || r == 0xfeff || (r >= 0xfff9 && r <= 0xfffb)) return false;
  // The mask ignores the plane, so the last two code points of each plane match, such as 0x1fffe
  // and 0x1ffff.
  if ((r & 0xfffe) == 0xfffe || (r >= 0xfdd0 && r <= 0xfdef)) return false;
  if (r == 0x110bd || r == 0x110cd || (r >= 0x13430 && r <= 0x1343f) || (r >= 0x1bca0 && r <= 0x1bca3) ||
      (r >= 0x1d173 && r <= 0x1d17a) || r == 0xe0001 || (r >= 0xe0020 && r <= 0xe007f) || r >= 0xf0000)
    return false;
  return true;
}

void append_hex(std::string& out, char32_t v, int digits) {
  static const char hex[] = "0123456789abcdef";
  // Highest digit first with leading zeros kept: 0x85 with four digits gives 0085.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(v >> shift) & 15];
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    char32_t r = 0;
    std::size_t len = decode_utf8(s, r);
    if (len == 0) {
      out += "\\x";
      append_hex(out, static_cast<unsigned char>(s[0]), 2);
      // Only one byte is consumed, so decoding resumes at the next one: a cut-off e2 82 becomes
      // \xe2\x82.
      s.remove_prefix(1);
      continue;
    }
    std::string_view seq = s.substr(0, len);
    s.remove_prefix(len);
    // Each continue here moves on to the next sequence of the outer loop, past the range tests
    // below.
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < 0x20 || r == 0x7f) {
      out += "\\x";
      append_hex(out, r, 2);
    } else if (r < 0x80 || printable_above_ascii(r)) {
      out += seq;
    } else if (r < 0x10000) {
      out += "\\u";
      append_hex(out, r, 4);
    } else {
      out += "\\U";
      append_hex(out, r, 8);
    }
  }
  out += '"';
  return out;
}

}  // namespace server
