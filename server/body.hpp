#pragma once
// The request body reader: drops the body bytes of one request out of the connection's read
// buffer, as far as they have arrived. A body is either limited to its declared length or in the
// chunked coding, which is decoded on the way. The reader never reads the socket itself: when
// it needs bytes that have not arrived it says so, the connection reads (or waits) and calls it
// again. Handlers of this server do not read request bodies; the server drops them.
#include <cstdint>
#include <memory>

#include "server/buffers.hpp"

namespace server {

class chunked_decoder;

// How dropping body bytes up to a limit went.
enum class drain_outcome {
  ended,       // the body ended within the limit
  limit,       // the limit was reached and the body had not ended
  failed,      // malformed chunked coding, or the input ended or failed before the body did
  need_input,  // the read buffer is used up: read more and call again
};

class body_reader {
 public:
  body_reader();
  ~body_reader();
  body_reader(const body_reader&) = delete;
  body_reader& operator=(const body_reader&) = delete;

  // Sets the reader up for a request: `length` is the declared length (0: none), or -1 with
  // `chunked` for a chunked body (-1 without `chunked`: no body).
  void reset(std::int64_t length, bool chunked) noexcept;
  // Permits "HTTP/1.1 100 Continue" before the first read; the body then counts as wrapped for
  // "100-continue" for good.
  void permit_continue() noexcept {
    continue_ = true;
    continue_pending_ = true;
  }
  // True once, at the first read of a body that permits the interim answer: the caller sends
  // it (if the response still may) before the bytes are waited for.
  bool take_continue() noexcept {
    bool pending = continue_pending_;
    continue_pending_ = false;
    return pending;
  }

  // Starts dropping: the limit of the next drain() calls counts from here.
  void start_drain() noexcept { dropped_ = 0; }
  // Drops body bytes from `in` until the body ends or `limit` bytes have been dropped since
  // start_drain().
  drain_outcome drain(read_buffer& in, std::int64_t limit) noexcept;
  // The input ended or failed: the body, unless complete, has failed.
  void input_ended() noexcept {
    if (!done_) failed_ = true;
  }

  // Read to its end (an empty body always is).
  bool done() const noexcept { return done_; }
  bool closed() const noexcept { return closed_; }
  void close() noexcept { closed_ = true; }
  bool chunked() const noexcept { return chunked_; }
  bool wrapped_for_continue() const noexcept { return continue_; }
  // Declared bytes still unread (0 for a chunked or empty body).
  std::int64_t remaining() const noexcept { return chunked_ ? 0 : remaining_; }

 private:
  std::int64_t remaining_ = 0;
  std::int64_t dropped_ = 0;
  bool chunked_ = false;
  bool done_ = true;
  bool failed_ = false;
  bool closed_ = false;
  bool continue_ = false;
  bool continue_pending_ = false;
  std::unique_ptr<chunked_decoder> decoder_;
};

}  // namespace server
