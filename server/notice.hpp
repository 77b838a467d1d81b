#pragma once
// Server notices: one line on standard error after the local date and time
// ("2024/08/16 02:15:12 text"), written in one write under one lock.
#include <string>
#include <string_view>

namespace server {

void notice(std::string_view text);

// `s` in double quotes with the quote and backslash escaped, and every byte or character that
// does not print as itself written as an escape: \n and the other short forms, \xNN for other
// control bytes and bytes that start no well-formed UTF-8 sequence, \uNNNN or \UNNNNNNNN for
// non-printing characters above U+007F. Printable UTF-8 text is kept.
std::string quote(std::string_view s);

// Writes all of `data` to `fd`, completing partial writes; the outcome is not reported.
void write_all(int fd, std::string_view data) noexcept;

}  // namespace server
