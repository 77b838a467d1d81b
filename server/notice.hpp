#pragma once
// Server notices: one line on standard error after the local date and time
// ("2024/08/16 02:15:12 text"), written in one write under one lock.
#include <string>
#include <string_view>

namespace server {

void notice(std::string_view text);

// `s` in double quotes with quote, backslash and non-printing bytes escaped (Go's %q form).
std::string quote(std::string_view s);

// Writes all of `data` to `fd`, completing partial writes; the outcome is not reported.
void write_all(int fd, std::string_view data) noexcept;

}  // namespace server
