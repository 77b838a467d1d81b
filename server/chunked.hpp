#pragma once
// An incremental decoder of the chunked transfer coding (RFC 9112, section 7.1): fed the raw
// body bytes as they arrive, in pieces of any size, it hands back the chunk data as ranges of
// its input and says when the body, trailer section included, has ended or turned out malformed.
// It keeps no bytes of its own: memory stays fixed whatever the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace server {

struct chunk_step {
  std::size_t consumed = 0;  // bytes of the input used, `data` included
  std::string_view data;     // body bytes (a piece of the input); may be empty
};

class chunked_decoder {
 public:
  enum class state : std::uint8_t {
    size,         // chunk size digits
    size_tail,    // blanks after the size, before ";" or the line end
    extension,    // a chunk extension, up to the line end
    size_lf,      // CR seen at the end of the size line
    data,         // chunk data
    data_cr,      // the CR after chunk data
    data_lf,      // the LF after chunk data
    trailer_start,  // start of a trailer line, or of the final empty line
    trailer_name,   // in a trailer field's name
    trailer_value,  // in a trailer field's value
    trailer_lf,     // CR seen at the end of a trailer line
    final_lf,       // CR seen on the final empty line
    done,
    malformed,
  };

  // `max_line`: the longest chunk size line (size, extensions and line end) that is accepted.
  explicit chunked_decoder(std::size_t max_line = 4096) noexcept : max_line_(max_line) {}

  // Starts over for a new body.
  void reset() noexcept;

  // Decodes from the front of `in` and stops after the first run of chunk data (returned in
  // `data`), at the end of the body, at malformed input, or when `in` is used up. Uses at least
  // one byte whenever `in` is not empty and the body is still going. Bytes after the body's end
  // are not used.
  chunk_step feed(std::string_view in) noexcept;

  bool done() const noexcept { return state_ == state::done; }
  bool failed() const noexcept { return state_ == state::malformed; }
  state current() const noexcept { return state_; }
  std::uint64_t body_bytes() const noexcept { return body_bytes_; }  // chunk data so far

 private:
  bool fail() noexcept {
    state_ = state::malformed;
    return false;
  }
  bool count_line_byte() noexcept;

  std::size_t max_line_;
  state state_ = state::size;
  std::uint64_t remaining_ = 0;  // size being read, then the chunk data still to come
  std::uint64_t body_bytes_ = 0;
  std::size_t line_ = 0;         // bytes of the current line so far
  bool any_digit_ = false;
  bool first_trailer_ = true;    // no trailer line seen yet
  bool name_tab_ = false;        // a tab at the end of a trailer name, before any colon
  bool need_colon_ = false;      // the trailer line before holds no colon (unless continued)
  bool seen_colon_ = false;
  bool part_start_ = false;     // among the leading blanks of a continuation line
};

}  // namespace server
