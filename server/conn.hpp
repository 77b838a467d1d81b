#pragma once
// The connection record: the accepted socket with its read buffer and write buffer. All request
// bytes are read through the read buffer (bytes read ahead stay there for the next request); all
// answer bytes but the fixed refusals go out through the write buffer. Both buffers come from
// per-thread pools and go back while the connection is idle with nothing read ahead.
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "server/handler.hpp"
#include "server/poller.hpp"

namespace server {

// The read buffer: a window [begin, end) of unread bytes over pooled storage that grows only to
// hold a long request head. The region before `floor` holds the current request's head, which
// the parsed request views; it does not move until the next request begins.
class read_buffer {
 public:
  static constexpr std::size_t size = 4096;
  // Room kept free after a head, so that a body can always be read behind it.
  static constexpr std::size_t reserve = 256;

  read_buffer() = default;
  ~read_buffer();
  read_buffer(const read_buffer&) = delete;
  read_buffer& operator=(const read_buffer&) = delete;

  bool held() const noexcept { return data_ != nullptr; }
  // Takes storage from the pool (no-op when held).
  void take();
  // Gives the storage back; only when nothing is unread.
  void give_back() noexcept;

  char* data() noexcept { return data_ + begin_; }
  std::size_t unread() const noexcept { return end_ - begin_; }
  std::string_view view() const noexcept { return {data_ + begin_, end_ - begin_}; }
  void consume(std::size_t n) noexcept { begin_ += n; }

  // Starts a request: unread bytes move to the front and the head region is released.
  void begin_request() noexcept;
  // Ends the head: the bytes before the unread ones stay put while the request lives.
  void keep_head() noexcept { floor_ = begin_; }
  // Bytes from the start of the current request to the end of what was read.
  std::size_t request_bytes() const noexcept { return end_; }
  // Bytes that were already read ahead when the current request began (not read under its
  // read budget).
  std::size_t carried() const noexcept { return carried_; }

  // Where the next read may go, with at most `want` bytes: grows the storage (head reading,
  // `grow` true, up to `limit` bytes from the request start) or, once nothing is unread,
  // rewinds to just after the head.
  asio::mutable_buffer space(std::size_t want, bool grow, std::size_t limit);
  void commit(std::size_t n) noexcept { end_ += n; }

 private:
  char* data_ = nullptr;
  std::size_t cap_ = 0;
  std::size_t begin_ = 0, end_ = 0, floor_ = 0;
  std::size_t carried_ = 0;
  std::unique_ptr<char[]> big_;  // storage of a head longer than the pooled size
};

class conn {
 public:
  // Takes over the non-blocking socket `fd`, watched by `p` once `watch` succeeds.
  conn(int fd, poller& p) noexcept;
  ~conn();
  conn(const conn&) = delete;
  conn& operator=(const conn&) = delete;

  // Adds the socket to the poller's set: 0, or the errno of the failure.
  int watch() noexcept { return poller_.add(io_); }
  int fd() const noexcept { return io_.fd; }
  asio::io_context::executor_type executor() noexcept { return poller_.executor(); }

  std::string peer;  // "1.2.3.4:port" or "[v6%zone]:port"
  read_buffer in;

  // Reads once from the socket into the read buffer: at most `limit` bytes from the request
  // start when `head` (the read budget; reaching it reads as the end of input), else at most
  // one buffer. Answers in the write buffer go out first; the handler's held-back output goes out
  // only when the read has to wait. Returns the error or end of input.
  asio::awaitable<std::error_code> read_more(bool head, std::size_t limit = 0);
  // The same read when it can be done without waiting: true with the outcome in `ec`; false
  // when it would have to wait (or send answers first), with nothing done but what was learnt
  // of the socket. The caller then reads with read_more.
  bool try_read_more(bool head, std::size_t limit, std::error_code& ec);
  // Waits until the socket is readable without taking a buffer; the caller sends what waits in
  // the write buffer first. (Not a coroutine of its own: an idle connection keeps no frame for
  // it.)
  auto wait_readable() { return poller_.async_ready(io_, false, asio::experimental::as_tuple(asio::use_awaitable)); }
  // Waits until the other connections of this worker that are ready now have run up to their
  // answers, so that held-back output of all of them goes out in one write (not a coroutine
  // of its own either).
  auto wait_turn() { return poller_.async_turn(io_, asio::experimental::as_tuple(asio::use_awaitable)); }

  // The write buffer; taken from the pool on first use.
  std::string& out();
  // Sends what the write buffer holds; the first failure is kept in write_error.
  asio::awaitable<std::error_code> flush();
  // The same when the socket takes everything now: true with the outcome in `ec`; false when
  // part is left to send (kept in the write buffer), for flush to finish.
  bool try_flush(std::error_code& ec);
  // Lets the handler's held-back output go out (what flush_before_waiting does first).
  void release_held_output() {
    if (owner) owner->before_send();
  }
  // Answers may wait in the write buffer while pipelined requests are served from the
  // read-ahead; everything that waits on the client (or writes past the buffer) sends them
  // first, so a client is never left waiting for an answer it has asked for.
  asio::awaitable<void> flush_before_waiting();
  // Bytes waiting in the write buffer.
  std::size_t pending_out() const noexcept { return out_ ? out_->size() : 0; }
  // Writes bytes straight to the socket in one write, bypassing the write buffer.
  asio::awaitable<void> write_direct(std::string_view bytes);
  // Gives both buffers back when nothing is read ahead and nothing waits to be sent.
  void release_idle_buffers() noexcept;

  // The two ways of closing: at once (flush, close) and the half-close and wait (flush, shut
  // the sending side, 500 ms, close). Neither blocks the worker.
  asio::awaitable<void> close_at_once();
  asio::awaitable<void> half_close_and_wait();
  // Closes the socket now (no-op when closed).
  void close() noexcept;

  std::error_code write_error;
  // The handler whose held-back output goes out before answers do (see handler::before_send).
  handler* owner = nullptr;

 private:
  // Sends all of [data, data + size): 0 or the failure.
  asio::awaitable<std::error_code> send_all(const char* data, std::size_t size);
  // Sends what it can of [data, data + size) without waiting: the bytes sent, the failure in
  // `ec`; fewer than `size` with no failure means the socket is full.
  std::size_t send_now(const char* data, std::size_t size, std::error_code& ec);

  poller& poller_;
  watched_fd io_;
  std::string* out_ = nullptr;
};

// The peer address text: "1.2.3.4:port" (IPv4-mapped peers too) or "[v6%zone]:port".
std::string peer_text(const asio::ip::tcp::endpoint& ep);

}  // namespace server
