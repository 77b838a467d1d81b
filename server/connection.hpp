#pragma once
// One accepted connection: its socket, what was last seen of it, the step of the protocol it
// is at, its buffers, and the record of the request under way. Each step of the protocol is one
// function; the connection runs them as plain calls from the readiness events of its worker's
// loop, and a step that must wait (for bytes, for its answers to go out, for the half-close's
// 500 ms) keeps its place here and goes on when the loop sees the socket again. An idle kept
// connection holds only this record: no buffer, no request record.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/body.hpp"
#include "server/buffers.hpp"
#include "server/fixed_answers.hpp"

namespace server {

class worker;
struct exchange;

class connection {
 public:
  // Takes over the accepted, non-blocking socket `fd`; `peer` is the client's address as
  // accept reported it.
  connection(worker& w, int fd, const sockaddr_storage& peer, socklen_t len) noexcept;
  ~connection();
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  int fd() const noexcept { return fd_; }

  // ---- the worker's side ----
  // Readiness the set reported (epoll event bits).
  void on_events(std::uint32_t events) noexcept;
  // Runs steps until one must wait.
  void run() noexcept;
  // Sends what waits in the write buffer (the round's flush).
  void flush() noexcept;
  // The 500 ms of the half-close are over.
  void linger_done() noexcept;

  // Links of the worker's lists.
  connection* next_flush = nullptr;
  connection* next_run = nullptr;
  connection* next_retired = nullptr;
  bool queued_flush = false;
  bool queued_run = false;

  // "1.2.3.4:port" (IPv4-mapped peers too) or "[v6%zone]:port".
  std::string_view peer() const noexcept { return {peer_, peer_len_}; }

 private:
  // The steps of the protocol, in the order a request meets them.
  enum class step : std::uint8_t {
    fresh,         // a new connection: waits for its first bytes
    head,          // reads the request line and headers
    serve,         // checks the request, handles expectations, runs the handler
    options_body,  // OPTIONS "*": drops its body, up to 4096 bytes
    answer,        // the handler has returned: settles what happens to an unread body
    unread_body,   // drops a body left unread before the answer goes out
    finish,        // frames the answer
    close_body,    // drops what is left of the body after the answer went out
    after,         // keeps or closes the connection
    idle,          // kept: waits for four bytes of the next request
    closing,       // sends what is buffered, then closes
    half_closing,  // sends what is buffered, shuts the sending side, waits 500 ms, closes
    lingering,     // in the 500 ms
    closed,
  };
  // What a step asks for.
  enum class go : std::uint8_t {
    on,     // the next step runs now
    read,   // wait until the socket is readable
    flush,  // wait until the answers buffered so far are sent
    stop,   // the connection waits for its timer or is closed
  };
  // How a read went.
  enum class got : std::uint8_t { bytes, would_block, end, budget, error };

  go step_fresh();
  go step_head();
  go step_serve();
  go step_options_body();
  go step_answer();
  go step_unread_body();
  go step_finish();
  go step_close_body();
  go step_after();
  go step_idle();
  go step_close();

  go begin_head();
  go refuse(fixed_answer answer);
  go close_at_once();
  go panic(std::string text);
  go drain_with_reads(std::int64_t limit, drain_outcome& outcome);
  got read_some(bool head, std::size_t limit);
  void start_background_watch() noexcept;
  std::string& out();
  // Where what may go out of the write buffer ends: before the answer being made, if any.
  std::size_t sendable_end() const noexcept;
  std::size_t sendable() const noexcept;
  void release_idle() noexcept;
  void close_now() noexcept;

  worker& w_;
  int fd_;
  step at_ = step::fresh;
  bool waits_read_ = false;    // the step waits for readability
  bool waits_flush_ = false;   // the step waits for its answers to go out
  bool readable_ = true;       // data (or the end of input, or an error) may be there to read
  bool writable_ = true;       // a send may make progress
  bool peer_done_ = false;     // the peer shut its side or the connection failed: reads end soon
  bool input_ended_ = false;   // a read saw the end of input or failed
  bool watched_ = false;       // the socket is in the worker's set (added at the first wait)
  bool out_events_ = false;    // the set reports writability too (from the first full send on)
  bool blocked_ = false;       // the socket did not take all of the output: nothing is read meanwhile
  bool after_post_ = false;    // the last request was a POST
  bool head_started_ = false;  // bytes of the current head have arrived
  std::uint8_t peer_len_ = 0;
  char peer_[63];
  read_buffer in_;
  std::string* out_ = nullptr;
  std::size_t out_sent_ = 0;      // bytes at the front of the write buffer already sent
  std::size_t hold_from_ = npos;  // the answer being made starts here: not sent before it is whole
  exchange* x_ = nullptr;

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
};

// Frees the request records this thread keeps for reuse but a few (for a worker gone quiet).
void shrink_request_records() noexcept;

// The peer address text of `peer`: "1.2.3.4:port" (IPv4-mapped peers too) or
// "[v6%zone]:port"; at most 62 bytes, written to `out`, its length returned.
std::size_t peer_text(const sockaddr_storage& peer, socklen_t len, char* out) noexcept;

}  // namespace server
