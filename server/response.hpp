#pragma once
// The server response of one request: what a handler hands over (status, header map, body
// bytes) turned into the bytes on the wire, with the decision to keep the connection.
//
// Every byte of the answer is appended to the connection's output buffer (`out`); the connection
// sends it once the response is finished. The connection's part, per request:
//   start(req, out); [set_can_send_100(); set_continue_body_unread(true);]  handler runs;
//   if (unread_body_pending()) { drop the body; set_unread_body(outcome); }
//   finish(); send out; [closing the body after it: set_unread_body(closed_early)];
//   reuse() ? next request : close, with the half-close and wait when half_close().
// One response object serves every request of a connection in turn and keeps its storage, so a
// warm connection answers without allocating. A response and its connection live on one thread.
#include <cstdint>
#include <source_location>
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

// The content type guessed from the first bytes of a body that came without one.
std::string_view detect_content_type(std::string_view body) noexcept;

class response {
 public:
  static constexpr std::size_t body_buffer_size = 2048;

  // ---- handler side ----
  // The live handler header map. Once a final status is set (and before the header is written)
  // the first access takes the snapshot that is sent; later changes to the map are not sent.
  header_map& header();
  // Begins the response with `code`: a 1xx other than 101 goes out at once as an interim
  // answer; any other code becomes the final status (a second one is ignored with a notice).
  // A code outside 100-999 throws.
  void write_header(int code, std::source_location caller = std::source_location::current());
  // Hands body bytes over; they are buffered up to 2048 bytes before framing decides.
  write_result write(std::string_view data);

  // ---- server side ----
  // Sets the response up for `req`; every byte of the answer is appended to `out`. Clears every
  // mark and flag of the previous request (the can-send-100 flag included).
  void start(request& req, std::string& out);
  // After the handler has returned and before finish(): true when the request body is still
  // unread and must be dropped before the answer goes out. The connection then drops it (at
  // most 262,145 bytes) and reports the outcome with set_unread_body(). Calling it settles the
  // final status and the framing; it may be skipped when the request has no body.
  bool unread_body_pending();
  // What became of a request body left unread. `drained`, `too_large` and `failed` answer
  // unread_body_pending() and are reported before finish(); `closed_early` is reported after
  // finish() when closing the body left more than the allowance unread (not for a body
  // wrapped for "100-continue").
  enum class unread_body { none, drained, too_large, failed, closed_early };
  void set_unread_body(unread_body u) noexcept;
  // Runs after the handler has returned: frames what is buffered, writes the header block and
  // terminates a chunked body.
  void finish();
  // True when the connection may carry the next request.
  bool reuse() const noexcept;
  // True when a closing connection must be closed with the half-close and wait.
  bool half_close() const noexcept { return body_limit_ || body_closed_early_; }
  // Marks the request body as too large to drop: close after the answer (Connection: close).
  void mark_too_large();
  // The connection will close after this answer whatever the reuse test says.
  void set_close_after() noexcept { close_after_ = true; }
  // Notes whether the request body is wrapped for "100-continue" and not yet read to its end
  // (the connection sets it when it wraps the body and clears it when the body is read out).
  void set_continue_body_unread(bool v) noexcept { continue_unread_ = v; }

  // The can-send-100 flag: set when the request may get "HTTP/1.1 100 Continue"; the first
  // status or body byte of the handler clears it.
  void set_can_send_100() noexcept { can_send_100_ = true; }
  // Clears the flag; true when it was set, i.e. the caller may send the interim answer.
  bool take_can_send_100() noexcept {
    bool was = can_send_100_;
    can_send_100_ = false;
    return was;
  }

  // The request's close flag (see request::close).
  bool close_flag() const noexcept { return req_->close; }

 private:
  const header_map& effective() const noexcept { return has_snapshot_ ? snapshot_ : header_; }
  bool removed(std::string_view name) const noexcept;
  void remove(std::string_view name);
  std::string_view first(std::string_view name) const noexcept;
  bool has(std::string_view name) const noexcept;
  void take_snapshot();
  void check_content_length();
  void settle();
  void frame(std::string_view piece);
  void emit(std::string_view piece);
  void decide_header(std::string_view first_piece);
  void place_head();
  bool switching_protocols() const noexcept;
  void write_status_line(std::string& o, int code) const;
  void write_lines(std::string& o, const header_map& m, bool interim) const;
  void write_head_block(std::string& o) const;
  void write_interim(int code);

  request* req_ = nullptr;
  std::string* out_ = nullptr;
  bool is_head_ = false;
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
  bool continue_unread_ = false;
  bool handler_done_ = false;
  bool can_send_100_ = false;
  unread_body unread_ = unread_body::none;
  bool unread_check_ = false;  // the header decision found the request body to be dropped
  std::string body_;
  // Framing: decided (the header decision has run) and chunked.
  bool header_written_ = false;
  bool chunked_ = false;
  // Where the header block is (or goes) in the output.
  bool head_placed_ = false;
  bool unread_applied_ = false;
  std::size_t head_at_ = 0;
  std::size_t head_len_ = 0;
  std::string head_scratch_;
  // Names removed from what is sent when the live map is used.
  std::string_view removed_[4];
  int n_removed_ = 0;
  // Extra headers of the header decision.
  bool x_date_ = false;
  char date_[29];
  std::int64_t x_length_ = -1;
  std::string_view x_type_;
  std::string_view x_connection_;
  std::string_view x_coding_;
};

}  // namespace server
