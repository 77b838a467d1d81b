#pragma once
// The request-logging layer: one line per request on standard output, written after the rest
// of the chain has returned, followed by the request's private error records.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "router/context.hpp"

namespace router {

// In front of every request log line (and one space after it).
inline constexpr std::string_view log_tag = "[pong]";

// Builds the layer; decides once, here, whether its lines carry colours.
handler logger();

// The colour decision: off when TERM is exactly "dumb", else on when `fd` is a terminal.
bool colour_wanted(int fd);

// The values of one line.
struct log_record {
  std::string_view time_stamp;  // "2024/08/16 - 02:15:12"
  int status = 200;
  std::int64_t latency = 0;     // nanoseconds
  std::string_view client;      // may be empty
  std::string_view method;
  std::string_view path;        // decoded
  std::string_view raw_query;   // appended after "?" when not empty
  const std::vector<std::shared_ptr<error_record>>* errors = nullptr;
  bool colour = false;
};

// Appends the whole line, its line break and the error lines to `out`.
void format_line(std::string& out, const log_record& r);

// Writes the 21-character local time stamp of `t` ("2024/08/16 - 02:15:12") to `out`.
void format_time_stamp(const std::tm& t, char* out) noexcept;

// Longest latency text ("-2562047h47m16.854775808s") and then some.
inline constexpr std::size_t max_latency_text = 32;
// Writes the latency text of `ns` ("0s", "999ns", "12.345µs", "1.5ms", "1m0s", "1h2m3s") to
// `out` and returns its length in bytes. Above one minute the part below a second is dropped.
std::size_t latency_text(std::int64_t ns, char* out) noexcept;

// Appends "Error #01: text\n" and so on for the private records among `errors`.
void append_error_lines(std::string& out, const std::vector<std::shared_ptr<error_record>>& errors);

}  // namespace router
