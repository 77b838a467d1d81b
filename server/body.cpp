/*
 * Hands out one request's body from the connection's read buffer, reading the socket only when
 * that buffer is empty. Both read and drain go through next, which first sends any permitted
 * interim answer, then serves decoded leftovers, then takes new input. reset must come before each
 * request's reads, and permit_continue after reset, which clears the permission.
 */
#include "server/body.hpp"

#include <algorithm>
#include <cstring>

#include "server/chunked.hpp"
#include "server/fixed_answers.hpp"
#include "server/response.hpp"

namespace server {

// Defined here because deleting the unique_ptr's chunked_decoder needs the complete type.
body_reader::body_reader() = default;
body_reader::~body_reader() = default;

void body_reader::reset(conn& c, std::int64_t length, bool chunked) noexcept {
  c_ = &c;
  resp_ = nullptr;
  chunked_ = chunked;
  length_ = chunked ? -1 : std::max<std::int64_t>(length, 0);
  remaining_ = length_ > 0 ? length_ : 0;
  // A body without bytes is done at once: length -1 without chunked gives length 0.
  done_ = !chunked_ && remaining_ == 0;
  failed_ = false;
  closed_ = false;
  continue_ = false;
  continue_pending_ = false;
  pending_ = {};
  if (chunked_) {
    if (!decoder_) decoder_ = std::make_unique<chunked_decoder>();
    decoder_->reset();
  }
}

void body_reader::permit_continue(response& resp) noexcept {
  resp_ = &resp;
  resp.set_can_send_100();
  continue_ = true;
  continue_pending_ = true;
}

asio::awaitable<void> body_reader::send_continue() {
  if (!continue_pending_ || !resp_) co_return;
  // Cleared before the check, so the interim answer is tried at most once per permission.
  continue_pending_ = false;
  if (!resp_->take_can_send_100()) co_return;
  c_->out().append(answers::continue_interim);
  co_await c_->flush();  // a failure to send it is ignored here; the write error is kept
}

std::string_view body_reader::take_pending(std::size_t max) noexcept {
  std::string_view p = pending_.substr(0, std::min(max, pending_.size()));
  pending_.remove_prefix(p.size());
  return p;
}

asio::awaitable<body_status> body_reader::next(std::size_t max, std::string_view& piece) {
  piece = {};
  co_await send_continue();
  for (;;) {
    if (!pending_.empty()) {
      piece = take_pending(max);
      co_return done_ && pending_.empty() ? body_status::ended : body_status::more;
    }
    if (done_) co_return body_status::ended;
    if (failed_) co_return body_status::failed;
    std::string_view buf = c_->in.view();
    if (buf.empty()) {
      std::error_code ec = co_await c_->read_more(false);
      // A read error counts only when no unread bytes remain; otherwise the loop serves those
      // first.
      if (ec && c_->in.unread() == 0) {
        failed_ = true;
        co_return body_status::failed;
      }
      continue;
    }
    if (!chunked_) {
      // The declared remainder caps the piece: with 5 bytes remaining, 8 buffered and a max of
      // 100, it takes 5 and leaves 3 in the buffer.
      std::size_t n = std::min<std::size_t>({buf.size(), static_cast<std::size_t>(remaining_), max});
      piece = buf.substr(0, n);
      c_->in.consume(n);
      remaining_ -= static_cast<std::int64_t>(n);
      done_ = remaining_ == 0;
      co_return done_ ? body_status::ended : body_status::more;
    }
    chunk_step step = decoder_->feed(buf);
    c_->in.consume(step.consumed);
    if (decoder_->failed()) {
      failed_ = true;
      co_return body_status::failed;
    }
    done_ = decoder_->done();
    // A step may yield no data; the loop then goes round again.
    pending_ = step.data;
  }
}

asio::awaitable<body_reader::read_result> body_reader::read(std::span<char> dst) {
  std::string_view piece;
  body_status s = co_await next(dst.size(), piece);
  if (!piece.empty()) std::memcpy(dst.data(), piece.data(), piece.size());
  co_return read_result{piece.size(), s};
}

asio::awaitable<drain_outcome> body_reader::drain(std::int64_t limit) {
  std::int64_t dropped = 0;
  while (dropped < limit) {
    std::string_view piece;
    body_status s = co_await next(static_cast<std::size_t>(limit - dropped), piece);
    dropped += static_cast<std::int64_t>(piece.size());
    // Checked before the status, so a 10-byte body with limit 10 gives limit.
    if (dropped >= limit) break;
    if (s == body_status::ended) co_return drain_outcome::ended;
    if (s == body_status::failed) co_return drain_outcome::failed;
  }
  co_return drain_outcome::limit;
}

}  // namespace server
