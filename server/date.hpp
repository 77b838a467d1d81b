#pragma once
// The IMF-fixdate text of the current time ("Fri, 16 Aug 2024 02:15:12 GMT"), cached per second
// per thread.
#include <ctime>
#include <string_view>

namespace server {

constexpr std::size_t date_len = 29;

// Formats `t` (UTC seconds) into out[0..29).
void format_http_date(std::time_t t, char* out) noexcept;

// The date text of now; the view stays valid on this thread until the next call.
std::string_view http_date_now() noexcept;

}  // namespace server
