#include "text/space.hpp"

namespace text {

namespace {

// White space as Unicode defines it, in UTF-8: U+0009-000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000-200A, U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr std::string_view unicode_spaces[] = {
    "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

}  // namespace

std::string_view trim_unicode_space(std::string_view s) noexcept {
  // Every white-space sequence starts and ends with an ASCII space or control byte or with a
  // byte >= 0x80: text that starts and ends with a visible ASCII character has none to trim.
  auto visible = [](char c) { return c > 0x20 && c < 0x7F; };
  if (!s.empty() && visible(s.front()) && visible(s.back())) return s;
  for (bool again = true; again;) {
    again = false;
    for (std::string_view sp : unicode_spaces)
      if (s.substr(0, sp.size()) == sp) {
        s.remove_prefix(sp.size());
        again = true;
        break;
      }
  }
  for (bool again = true; again;) {
    again = false;
    for (std::string_view sp : unicode_spaces)
      if (s.size() >= sp.size() && s.substr(s.size() - sp.size()) == sp) {
        s.remove_suffix(sp.size());
        again = true;
        break;
      }
  }
  return s;
}

}  // namespace text
