#pragma once
// Token tests over header values such as Connection and Expect.
#include <string_view>

namespace server {

// True when `value` equals `token`, or holds it case-insensitively bounded by the value's ends,
// a space, a comma or a tab.
bool has_token(std::string_view value, std::string_view token) noexcept;

// True when one comma-separated element of `value`, trimmed of spaces and tabs, equals `token`
// case-insensitively.
bool has_list_token(std::string_view value, std::string_view token) noexcept;

bool iequals(std::string_view a, std::string_view b) noexcept;

// RFC 9110 token characters: ASCII letters, digits and ! # $ % & ' * + - . ^ _ ` | ~.
inline constexpr struct tchar_table {
  bool is[256] = {};
  constexpr tchar_table() {
    for (int c = 0; c < 256; ++c)
      is[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) is[static_cast<unsigned char>(c)] = true;
  }
} tchars;
inline bool is_tchar(unsigned char c) noexcept { return tchars.is[c]; }

}  // namespace server
