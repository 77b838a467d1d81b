#include "server/body.hpp"

#include <algorithm>

#include "server/chunked.hpp"

namespace server {

// Defined here because deleting the unique_ptr's chunked_decoder needs the complete type.
body_reader::body_reader() = default;
body_reader::~body_reader() = default;

void body_reader::reset(std::int64_t length, bool chunked) noexcept {
  chunked_ = chunked;
  remaining_ = !chunked && length > 0 ? length : 0;
  dropped_ = 0;
  done_ = !chunked_ && remaining_ == 0;
  failed_ = false;
  closed_ = false;
  continue_ = false;
  continue_pending_ = false;
  if (chunked_) {
    // Made once per request record and kept; a decoder allocates nothing of its own.
    if (!decoder_) {
      try {
        decoder_ = std::make_unique<chunked_decoder>();
      } catch (...) {
        failed_ = true;  // no memory to decode it: read as malformed
        return;
      }
    }
    decoder_->reset();
  }
}

drain_outcome body_reader::drain(read_buffer& in, std::int64_t limit) noexcept {
  while (dropped_ < limit) {
    if (done_) return drain_outcome::ended;
    if (failed_) return drain_outcome::failed;
    std::string_view buf = in.view();
    if (buf.empty()) return drain_outcome::need_input;
    if (!chunked_) {
      std::size_t left = static_cast<std::size_t>(limit - dropped_);
      std::size_t n = std::min<std::size_t>({buf.size(), static_cast<std::size_t>(remaining_), left});
      in.consume(n);
      remaining_ -= static_cast<std::int64_t>(n);
      dropped_ += static_cast<std::int64_t>(n);
      done_ = remaining_ == 0;
      continue;
    }
    // A run of chunk data may go past the limit: reaching it ends the connection's use of the
    // body in every case, so where exactly the input stands then does not matter.
    chunk_step step = decoder_->feed(buf);
    in.consume(step.consumed);
    dropped_ += static_cast<std::int64_t>(step.data.size());
    if (decoder_->failed()) failed_ = true;
    done_ = decoder_->done();
  }
  return done_ ? drain_outcome::ended : drain_outcome::limit;
}

}  // namespace server
