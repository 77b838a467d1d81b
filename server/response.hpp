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
//
// The framing is decided once, when the handler has returned, and the header block is written
// once, at finish. Only a body that outgrows the 2048-byte body buffer while the handler runs
// makes both happen earlier; the block is then written again in its place if the unread-body
// outcome changes it (the connection sends nothing of an answer before it is finished).
#include <cstddef>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "server/date.hpp"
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
  // The live handler header map. What is sent is the map as it stands when the final status
  // is set; changes made to it afterwards are not sent.
  header_map& header() noexcept { return header_; }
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
  void set_unread_body(unread_body u);
  // Runs after the handler has returned: frames what is buffered, writes the header block and
  // terminates a chunked body.
  void finish();
  // True when the connection may carry the next request.
  bool reuse() const noexcept;
  // True when a closing connection must be closed with the half-close and wait.
  bool half_close() const noexcept { return body_limit_ || closed_early_; }
  // Marks the request body as too large to drop: close after the answer (Connection: close).
  void mark_too_large();
  // The connection will close after this answer whatever the reuse test says.
  void set_close_after() noexcept { close_ = true; }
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
  // How the body goes out, once decided.
  enum class framing : std::uint8_t {
    undecided,
    none,      // nothing of it is sent: HEAD, or a status that forbids a body
    identity,  // as it is: a declared length, or up to the end of the connection
    chunked,
  };
  // The entries of the sent map that the header decision looks at, found in one pass when the
  // final status is set (and again in the copy, if the map changes after it), and the ones the
  // decision has taken out of what is sent (the map itself is never changed for that).
  enum known : std::uint8_t {
    transfer_encoding,
    content_length,
    connection,
    content_type,
    content_encoding,
    date,
    upgrade,
    known_count,
  };
  struct known_entries {
    const header_map::entry* at[known_count] = {};
    std::uint8_t removed = 0;  // bit k: entry k is left out
  };
  // The header lines the server adds after the handler's, in this order when present.
  struct added_headers {
    bool date = false;
    char date_text[date_len];
    std::int64_t content_length = -1;
    std::string_view content_type;
    std::string_view connection;
    std::string_view transfer_encoding;
  };

  const header_map& sent() const noexcept;
  void keep_snapshot();
  void check_content_length();
  void frame(std::string_view piece);
  void emit(std::string_view piece);
  void settle();
  void decide(std::string_view first_piece, bool handler_returned);
  void find_known(const header_map& m) noexcept;
  const header_map::entry* entry_of(known k) const noexcept;
  std::string_view first_value(known k) const noexcept;
  void remove(known k) noexcept { known_.removed = static_cast<std::uint8_t>(known_.removed | (1u << k)); }
  bool switching_protocols() const noexcept;
  bool left_out(const header_map::entry& e) const noexcept;
  void place_head();
  void append_block(std::string& o, int code, const header_map& m, bool interim) const;

  // The request and where its answer goes.
  request* req_ = nullptr;
  std::string* out_ = nullptr;

  // What the handler hands over.
  header_map header_;    // the live map
  header_map snapshot_;  // the map as it stood at the final status, once it has changed since
  int status_ = 0;       // the final status; 0 until it is set
  std::int64_t declared_ = -1;  // the body length the answer declares; -1: none
  std::int64_t written_ = 0;    // body bytes handed over, refused ones included
  std::string body_;            // the body buffer
  bool can_send_100_ = false;
  bool continue_unread_ = false;

  // The framing and the connection, decided once.
  framing framing_ = framing::undecided;
  bool close_ = false;         // close after this answer
  bool body_limit_ = false;    // the request body was too large to drop: half-close and wait
  bool closed_early_ = false;  // closing the request body left it unread: half-close and wait
  bool drop_body_ = false;     // the request body must be dropped; no outcome reported yet
  known_entries known_;
  added_headers added_;

  // Where the header block stands in the output; npos until it is written.
  std::size_t head_at_ = npos;
  std::size_t head_len_ = 0;

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
};

}  // namespace server
