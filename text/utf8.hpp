#pragma once
// UTF-8 as the server's notices, the request log and the JSON writer read it: one decoder, one
// test of which characters print as themselves.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace text {

// The length of the well-formed UTF-8 sequence at the start of `s` (RFC 3629: no over-long
// forms, no surrogates, nothing above U+10FFFF), with its code point in `cp`; 0 when none
// begins there (or `s` is empty).
std::size_t decode_utf8(std::string_view s, std::uint32_t& cp) noexcept;

// Number of characters in `s`; a byte that begins no well-formed character counts as one.
std::size_t rune_count(std::string_view s) noexcept;

// True when code point `cp` is a letter, mark, number, punctuation, symbol or the ASCII space
// (Unicode 14.0 general categories L, M, N, P, S, and U+0020).
bool is_printable(std::uint32_t cp) noexcept;

}  // namespace text
