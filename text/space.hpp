#pragma once
// White space as Unicode defines it.
#include <string_view>

namespace text {

// `s` without Unicode white space (U+0009-000D, U+0020, U+0085, U+00A0, U+1680, U+2000-200A,
// U+2028, U+2029, U+202F, U+205F, U+3000) at either end.
std::string_view trim_unicode_space(std::string_view s) noexcept;

}  // namespace text
