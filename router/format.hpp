#pragma once
// A small printf-style formatter for notices: %s and %v write a value's text, %d an integer;
// flags "-" and a width pad with spaces counted in characters. Values are never read as formats.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace router {

using fmt_arg = std::variant<std::string_view, std::int64_t>;

// Appends `format` with `args` filled in to `out`.
void format_to(std::string& out, std::string_view format, std::initializer_list<fmt_arg> args);
std::string format(std::string_view format, std::initializer_list<fmt_arg> args);

// Number of Unicode code points in `s` (bytes that start no valid sequence count as one each).
std::size_t char_count(std::string_view s) noexcept;

}  // namespace router
