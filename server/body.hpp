#pragma once
// The request body reader: yields the body bytes of one request out of the connection's read
// buffer, reading the socket as needed (every wait is a co_await). A body is either limited to
// its declared length or in the chunked coding, which is decoded on the way. When the request
// may get "HTTP/1.1 100 Continue", the first read sends it before it waits for body bytes.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "server/conn.hpp"

namespace server {

class response;
class chunked_decoder;

// How reading a run of body bytes ended.
enum class body_status {
  more,    // bytes came and the body goes on
  ended,   // the body is complete
  failed,  // malformed chunked coding, or the input ended or failed before the body did
};

// What became of dropping body bytes up to a limit.
enum class drain_outcome {
  ended,   // the body ended within the limit
  limit,   // the limit was reached and the body had not ended
  failed,  // malformed chunked coding, a lost connection
};

class body_reader {
 public:
  body_reader();
  ~body_reader();
  body_reader(const body_reader&) = delete;
  body_reader& operator=(const body_reader&) = delete;

  // Sets the reader up for a request on `c`: `length` is the declared length (0: none), or -1
  // with `chunked` for a chunked body (-1 without `chunked`: no body).
  void reset(conn& c, std::int64_t length, bool chunked) noexcept;
  // Permits the interim answer, sent through `resp` by the first read (see response's
  // can-send-100 flag); the body then counts as wrapped for "100-continue".
  void permit_continue(response& resp) noexcept;

  // Copies up to dst.size() body bytes into dst; `n` is how many.
  struct read_result {
    std::size_t n = 0;
    body_status status = body_status::more;
  };
  asio::awaitable<read_result> read(std::span<char> dst);
  // Reads and drops body bytes until the body ends or `limit` bytes have been dropped.
  asio::awaitable<drain_outcome> drain(std::int64_t limit);

  bool empty() const noexcept { return !chunked_ && length_ <= 0; }
  // Read to its end (an empty body always is).
  bool done() const noexcept { return done_; }
  bool failed() const noexcept { return failed_; }
  bool closed() const noexcept { return closed_; }
  void close() noexcept { closed_ = true; }
  bool chunked() const noexcept { return chunked_; }
  bool wrapped_for_continue() const noexcept { return continue_; }
  // Declared bytes still unread (0 for a chunked or empty body).
  std::int64_t remaining() const noexcept { return chunked_ ? 0 : remaining_; }

 private:
  asio::awaitable<void> send_continue();
  // The next run of body bytes, at most `max`, as a view into the read buffer.
  asio::awaitable<body_status> next(std::size_t max, std::string_view& piece);
  std::string_view take_pending(std::size_t max) noexcept;

  conn* c_ = nullptr;
  response* resp_ = nullptr;
  std::int64_t length_ = 0;
  std::int64_t remaining_ = 0;
  bool chunked_ = false;
  bool done_ = true;
  bool failed_ = false;
  bool closed_ = false;
  bool continue_ = false;
  bool continue_pending_ = false;
  std::string_view pending_;  // decoded bytes not yet handed out
  std::unique_ptr<chunked_decoder> decoder_;
};

}  // namespace server
