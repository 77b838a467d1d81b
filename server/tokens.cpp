/*
 * Finds words in header values by folding ASCII letters only, so bytes above 127 must match
 * exactly, and both searches compare through iequals on views without copying.
 */
#include "server/tokens.hpp"

namespace server {

static unsigned char lower(unsigned char c) noexcept { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

static bool is_boundary(char c) noexcept { return c == ' ' || c == ',' || c == '\t'; }

bool has_token(std::string_view value, std::string_view token) noexcept {
  // Also the only way an empty token matches: the next line refuses it for a non-empty value.
  if (value == token) return true;
  if (token.empty() || token.size() > value.size()) return false;
  for (std::size_t i = 0; i + token.size() <= value.size(); ++i) {
    // A hyphen is no boundary, so "alive" is not found in "keep-alive".
    if (i > 0 && !is_boundary(value[i - 1])) continue;
    if (!iequals(value.substr(i, token.size()), token)) continue;
    std::size_t end = i + token.size();
    // The end test comes first and keeps value[end] in range.
    if (end == value.size() || is_boundary(value[end])) return true;
  }
  return false;
}

// Spaces inside an element don't split it: "b" is not found in "a b", though has_token finds it
// there.
bool has_list_token(std::string_view value, std::string_view token) noexcept {
  while (true) {
    std::size_t comma = value.find(',');
    std::string_view elem = value.substr(0, comma);
    while (!elem.empty() && (elem.front() == ' ' || elem.front() == '\t')) elem.remove_prefix(1);
    while (!elem.empty() && (elem.back() == ' ' || elem.back() == '\t')) elem.remove_suffix(1);
    if (iequals(elem, token)) return true;
    if (comma == std::string_view::npos) return false;
    // After a trailing comma the value is empty, and one last round tests an empty element.
    value.remove_prefix(comma + 1);
  }
}

}  // namespace server
