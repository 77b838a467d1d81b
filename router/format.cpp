/*
 * Fills printf-style templates: format_to scans the template once, copying literal bytes and
 * taking the next argument at each directive, and format wraps it for a fresh string. Padding is
 * measured by char_count, so multi-byte text lines up by characters, not bytes.
 */
#include "router/format.hpp"

#include <charconv>

namespace router {

std::size_t char_count(std::string_view s) noexcept {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The argument's held type picks its text, not the verb letter; arguments left over are ignored,
// and a directive without one writes "%!d(MISSING)".
void format_to(std::string& out, std::string_view f, std::initializer_list<fmt_arg> args) {
  auto arg = args.begin();
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      out += f[i];
      continue;
    }
    if (i + 1 < f.size() && f[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool left = false;
    if (j < f.size() && f[j] == '-') {
      left = true;
      ++j;
    }
    std::size_t width = 0;
    while (j < f.size() && f[j] >= '0' && f[j] <= '9') width = width * 10 + static_cast<std::size_t>(f[j++] - '0');
    // A directive cut off by the end is copied as it stands, so "50%" stays "50%".
    if (j >= f.size()) {
      out.append(f.substr(i));
      return;
    }
    i = j;
    std::string text;
    if (arg == args.end()) {
      text = "%!";
      text += f[j];
      text += "(MISSING)";
    } else {
      if (const auto* s = std::get_if<std::string_view>(&*arg)) {
        text.assign(*s);
      } else {
        char buf[24];
        auto [p, ec] = std::to_chars(buf, buf + sizeof buf, std::get<std::int64_t>(*arg));
        (void)ec;
        text.assign(buf, p);
      }
      ++arg;
    }
    std::size_t n = char_count(text);
    if (!left && n < width) out.append(width - n, ' ');
    out += text;
    if (left && n < width) out.append(width - n, ' ');
  }
}

std::string format(std::string_view f, std::initializer_list<fmt_arg> args) {
  std::string out;
  format_to(out, f, args);
  return out;
}

}  // namespace router
