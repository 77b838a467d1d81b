#pragma once
// Server notices: one line on standard error after the local date and time
// ("2024/08/16 02:15:12 text"), written in one write under one lock.
#include <string>
#include <string_view>

#include "text/escape.hpp"

namespace server {

void notice(std::string_view text);

// `s` in double quotes, escaped as the request log escapes it (the "%q" of the notices).
using text::quote;

// Writes all of `data` to `fd`, completing partial writes; the outcome is not reported.
void write_all(int fd, std::string_view data) noexcept;

}  // namespace server
