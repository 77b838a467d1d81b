#pragma once
// Text in double quotes, as the request log line and the server's notices show it: the quote
// and the backslash escaped, printable characters as they are, and everything else (control
// bytes, bytes that begin no well-formed UTF-8 character, characters that do not print) as
// \a \b \f \n \r \t \v, \xHH, \uHHHH or \UHHHHHHHH.
#include <cstdint>
#include <string>
#include <string_view>

#include "text/hex.hpp"
#include "text/utf8.hpp"

namespace text {

// Writes the characters of `s` as they stand inside the quotes to `out`, a sink with
// put(char) and put(std::string_view).
template <class Out>
void write_escaped(Out& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    unsigned char b = p[i];
    if (b >= 0x20 && b < 0x7F) {
      if (b == '"' || b == '\\') {
        out.put('\\');
        out.put(static_cast<char>(b));
        ++i;
        continue;
      }
      // A run of printable ASCII goes in at once.
      std::size_t run = i + 1;
      while (run < n && p[run] >= 0x20 && p[run] < 0x7F && p[run] != '"' && p[run] != '\\') ++run;
      out.put(s.substr(i, run - i));
      i = run;
      continue;
    }
    std::uint32_t cp = 0;
    std::size_t w = decode_utf8(s.substr(i), cp);
    if (w == 0 || cp < 0x20 || cp == 0x7F) {
      char esc = 0;
      switch (b) {
        case '\a': esc = 'a'; break;
        case '\b': esc = 'b'; break;
        case '\f': esc = 'f'; break;
        case '\n': esc = 'n'; break;
        case '\r': esc = 'r'; break;
        case '\t': esc = 't'; break;
        case '\v': esc = 'v'; break;
        default: break;
      }
      out.put('\\');
      if (esc) {
        out.put(esc);
      } else {
        out.put('x');
        out.put(lower_hex[b >> 4]);
        out.put(lower_hex[b & 15]);
      }
      ++i;
      continue;
    }
    if (is_printable(cp)) {
      out.put(s.substr(i, w));
    } else {
      int digits = cp <= 0xFFFF ? 4 : 8;
      out.put('\\');
      out.put(digits == 4 ? 'u' : 'U');
      for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.put(lower_hex[(cp >> shift) & 15]);
    }
    i += w;
  }
}

// Appends `s` in double quotes to `out`.
void append_quoted(std::string& out, std::string_view s);
// `s` in double quotes.
std::string quote(std::string_view s);

}  // namespace text
