#pragma once
// The panic-recovery layer: a failure that escapes the rest of the chain is reported on standard
// error and settled: a broken connection is recorded and the chain aborted, any other failure
// goes to the recovery action (by default: abort with 500).
#include <exception>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include "router/context.hpp"
#include "server/request.hpp"

namespace router {

// What is done with an ordinary failure.
using recovery_action = std::function<void(context&, const std::exception_ptr&)>;

// Aborts the chain with status 500.
void default_recovery_action(context& c, const std::exception_ptr& failure);

// Writes recovery reports: prefix, stamp, message and a final line feed as one write.
class report_writer {
 public:
  static constexpr std::size_t max_message_parts = 12;

  explicit report_writer(int fd) : fd_(fd) {}
  // The message is the parts one after the other. Nothing is allocated, so a report goes out
  // even when memory has run out.
  template <class... Parts>
  void print(const Parts&... message) noexcept {
    static_assert(sizeof...(Parts) >= 1 && sizeof...(Parts) <= max_message_parts);
    const std::string_view parts[] = {std::string_view(message)...};
    write_report(parts, sizeof...(Parts));
  }

 private:
  void write_report(const std::string_view* parts, std::size_t count) noexcept;

  int fd_;
  std::mutex mu_;
};

// The 7-byte prefix of every report.
inline constexpr std::string_view report_prefix = "\n\n\x1b[31m";
// Ends every report message.
inline constexpr std::string_view reset_code = "\x1b[0m";

// Pass as the stream to make the layer without a report writer.
inline constexpr int no_report = -1;

// The layer with a report writer on standard error and the default recovery action.
handler recovery();
// The layer reporting on `fd` (no reports with no_report); the first action given is used, the
// default recovery action when none is.
handler recovery_with_writer(int fd, std::initializer_list<recovery_action> actions = {});

// Pieces of the report, exposed for tests.
// A failure that shows the client has gone away: a network operation error whose causes hold a
// system-call error whose lower-cased text names a broken pipe or a reset connection. Never
// throws: false for an empty pointer and when the causes cannot be looked at (out of memory).
bool is_broken_connection(const std::exception_ptr& failure) noexcept;
// The request head in HTTP/1.x form, every line ending in CR LF, credentials masked.
std::string masked_request_dump(const server::request& r);
// The writer's 20-byte stamp and the report's 21-byte time for seconds since the epoch.
std::string report_stamp(long long epoch_seconds);
std::string report_time(long long epoch_seconds);

}  // namespace router
