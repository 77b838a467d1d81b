#pragma once
// The server response of one request: what a handler hands over (status, header map, body
// bytes) turned into the bytes on the wire, with the decision to keep the connection.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/header_map.hpp"
#include "server/request.hpp"

namespace server {

// Count of body bytes a write accepted, and its error text (empty: no error).
struct write_result {
  std::size_t n = 0;
  std::string_view err;
  bool ok() const noexcept { return err.empty(); }
};

inline constexpr std::string_view err_body_not_allowed =
    "http: request method or response status code does not allow body";
inline constexpr std::string_view err_content_length = "http: wrote more than the declared Content-Length";

// The reason phrase of a status code ("" when the table has none).
std::string_view status_text(int code) noexcept;
// Statuses that forbid a body: 100-199, 204, 304.
inline bool body_allowed(int code) noexcept { return !((code >= 100 && code < 200) || code == 204 || code == 304); }

class response {
 public:
  static constexpr std::size_t body_buffer_size = 2048;

  // ---- handler side ----
  // The live handler header map; takes the snapshot once a status is set (see header decision).
  header_map& header();
  // Begins the response with `code` (the final status unless it is an interim 1xx).
  void write_header(int code);
  // Hands body bytes over; they are buffered up to 2048 bytes before framing decides.
  write_result write(std::string_view data);

  // ---- server side ----
  // Sets the response up for `req`; every byte of the answer is appended to `out`.
  void start(request& req, std::string& out);
  // Runs after the handler has returned: frames what is buffered and terminates a chunked body.
  void finish();
  // True when the connection may carry the next request.
  bool reuse() const noexcept;
  // True when a closing connection must be closed with the half-close and wait.
  bool half_close() const noexcept { return body_limit_ || body_closed_early_; }
  // Marks the request body as too large to drop: close after the answer (Connection: close).
  void mark_too_large();
  // The connection will close after this answer whatever the reuse test says.
  void set_close_after() noexcept { close_after_ = true; }
  // Outcome of dropping the unread request body, set by the connection before finish().
  enum class unread_body { none, drained, too_large, failed, closed_early };
  void set_unread_body(unread_body u) noexcept { unread_ = u; }
  // Notes that writing to the socket failed.
  void set_write_failed() noexcept { write_failed_ = true; }

  int status() const noexcept { return status_; }
  bool status_set() const noexcept { return status_set_; }
  bool header_written() const noexcept { return header_written_; }
  std::int64_t bytes_written() const noexcept { return written_; }

 private:
  const header_map& effective() const noexcept { return has_snapshot_ ? snapshot_ : header_; }
  bool removed(std::string_view name) const noexcept;
  void remove(std::string_view name);
  void frame(std::string_view piece);
  void decide_header(std::string_view first);
  void write_header_block();
  void write_interim(int code);

  request* req_ = nullptr;
  std::string* out_ = nullptr;
  header_map header_;
  header_map snapshot_;
  bool has_snapshot_ = false;
  bool header_accessed_ = false;
  int status_ = 0;
  bool status_set_ = false;
  std::int64_t declared_ = -1;
  std::int64_t written_ = 0;
  bool close_after_ = false;
  bool body_limit_ = false;
  bool body_closed_early_ = false;
  bool write_failed_ = false;
  std::atomic<bool> handler_done_{false};
  unread_body unread_ = unread_body::none;
  std::string body_;
  bool header_written_ = false;
  bool chunked_ = false;
  // Names removed from what is sent when the live map is used (at most a few).
  std::string_view removed_[4];
  int n_removed_ = 0;
  // Extra headers of the header decision.
  bool x_date_ = false;
  std::int64_t x_length_ = -1;
  std::string_view x_type_;
  std::string_view x_connection_;
  std::string_view x_coding_;
};

}  // namespace server
