/*
 * Decodes the chunked coding one byte at a time, as a state machine that can stop and resume at
 * any input boundary. Size lines lead to data, data back to the next size line, and a zero size to
 * the trailer lines and the closing blank line. Each feed() returns how much input it used and at
 * most one run of body data, so the caller consumes that much and calls again. Malformed input and
 * a finished body both make later calls use nothing.
 */
#include "server/chunked.hpp"

#include <algorithm>
#include <limits>

#include "server/tokens.hpp"
#include "text/hex.hpp"

namespace server {

namespace {

bool is_blank(unsigned char c) noexcept { return c == ' ' || c == '\t'; }
// Tab is allowed, and so are bytes from 0x80 up, since the parameter is unsigned.
bool is_bad_value_byte(unsigned char c) noexcept { return (c < 0x20 && c != '\t') || c == 0x7f; }

// Keeps a chunk size within a signed 64-bit count.
constexpr std::uint64_t max_size = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

}  // namespace

void chunked_decoder::reset() noexcept {
  state_ = state::size;
  remaining_ = 0;
  body_bytes_ = 0;
  line_ = 0;
  any_digit_ = false;
  first_trailer_ = true;
  name_tab_ = false;
  need_colon_ = false;
  seen_colon_ = false;
  part_start_ = false;
}

bool chunked_decoder::count_line_byte() noexcept {
  // Counts across feed() calls, so splitting a long line over several reads does not get it past
  // the limit. A line of exactly max_line_ bytes still passes.
  if (++line_ > max_line_) return fail();
  return true;
}

chunk_step chunked_decoder::feed(std::string_view in) noexcept {
  std::size_t i = 0;
  // A trailer line ended: remember whether it still lacks its colon (a continuation line may
  // bring one), then look at the next line's first byte.
  auto end_trailer_line = [this] {
    // Not yet an error: in "Foo", then " :x" on the next line, the continuation supplies the
    // colon. The check waits until the next line's first byte shows whether it is a continuation.
    need_colon_ = !seen_colon_;
    name_tab_ = false;
    line_ = 0;
    state_ = state::trailer_start;
  };
  auto end_size_line = [this] {
    line_ = 0;
    // Any spelling of zero, such as "000", marks the last chunk. No trailer line precedes what
    // follows, so a leading blank there has nothing to continue.
    if (remaining_ == 0) {
      state_ = state::trailer_start;
      first_trailer_ = true;
      need_colon_ = false;
    } else {
      state_ = state::data;
    }
  };
  // A byte of a trailer field's name. Leading blanks of a continuation line are dropped, so a
  // tab among them is no part of the name.
  auto name_byte = [this](unsigned char c) -> bool {
    if (c == ':') {
      // A tab inside a name may be trailing blank space, so it is only noted; a colon or name
      // character after it on the same line is what fails.
      if (name_tab_) return fail();
      seen_colon_ = true;
      state_ = state::trailer_value;
    } else if (c == '\r') {
      state_ = state::trailer_lf;
    } else if (c == '\t') {
      if (!part_start_) name_tab_ = true;  // fine only when nothing but blanks follows on the line
      return true;
    } else if (c == ' ') {
      return true;
    } else if (is_tchar(c)) {
      if (name_tab_) return fail();
    } else {
      return fail();
    }
    part_start_ = false;
    return true;
  };

  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    switch (state_) {
      case state::size: {
        if (!count_line_byte()) return {i, {}};
        int v = text::hex_value(static_cast<char>(c));
        if (v >= 0) {
          // Checked before multiplying: a value up to max_size >> 4, times 16 plus 15, is at most
          // max_size. For "1a" the steps are 1, then 1 * 16 + 10 = 26.
          if (remaining_ > (max_size >> 4)) {
            fail();
            return {i, {}};
          }
          remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(v);
          any_digit_ = true;
          break;
        }
        if (!any_digit_) {
          fail();
          return {i, {}};
        }
        // After a blank no more digits are accepted, so "1 2" fails in size_tail.
        if (is_blank(c)) state_ = state::size_tail;
        else if (c == ';') state_ = state::extension;
        else if (c == '\r') state_ = state::size_lf;
        else if (c == '\n') end_size_line();
        else {
          fail();
          return {i, {}};
        }
        break;
      }
      case state::size_tail:
        if (!count_line_byte()) return {i, {}};
        if (c == ';') state_ = state::extension;
        else if (c == '\r') state_ = state::size_lf;
        else if (c == '\n') end_size_line();
        else if (!is_blank(c)) {
          fail();
          return {i, {}};
        }
        break;
      case state::extension:
        if (!count_line_byte()) return {i, {}};
        if (c == '\r') state_ = state::size_lf;
        else if (c == '\n') end_size_line();
        else if (is_bad_value_byte(c)) {
          fail();
          return {i, {}};
        }
        break;
      case state::size_lf:
        if (!count_line_byte()) return {i, {}};
        if (c != '\n') {
          fail();
          return {i, {}};
        }
        end_size_line();
        break;
      case state::data: {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size() - i));
        remaining_ -= n;
        body_bytes_ += n;
        if (remaining_ == 0) state_ = state::data_cr;
        // The data is a view into the caller's input, not a copy. With 5 bytes due and "hel" at
        // hand, it returns 3 and leaves remaining_ at 2 for the next call.
        return {i + n, in.substr(i, n)};
      }
      case state::data_cr:
        if (c != '\r') {
          fail();
          return {i, {}};
        }
        state_ = state::data_lf;
        break;
      case state::data_lf:
        if (c != '\n') {
          fail();
          return {i, {}};
        }
        state_ = state::size;
        // Makes the next size line need a digit of its own; an empty line there is malformed.
        any_digit_ = false;
        remaining_ = 0;
        line_ = 0;
        break;
      case state::trailer_start:
        if (c == '\r' || c == '\n') {
          // A blank line cannot supply a missing colon, so the pending check fails here.
          if (need_colon_) {
            fail();
            return {i, {}};
          }
          if (c == '\n') {
            state_ = state::done;
            // Counts the newline but nothing behind it, so bytes of a following request stay in
            // the caller's buffer.
            return {i + 1, {}};
          }
          state_ = state::final_lf;
          break;
        }
        if (!count_line_byte()) return {i, {}};
        if (is_blank(c)) {
          // A continuation of the line before.
          if (first_trailer_) {
            fail();
            return {i, {}};
          }
          // A continuation extends the value if the colon has been seen, otherwise the name.
          state_ = seen_colon_ ? state::trailer_value : state::trailer_name;
          part_start_ = true;
          break;
        }
        if (need_colon_) {
          fail();
          return {i, {}};
        }
        first_trailer_ = false;
        seen_colon_ = false;
        state_ = state::trailer_name;
        part_start_ = false;
        // The first byte is already part of the name, so it goes through the same checks as the
        // rest.
        if (!name_byte(c)) return {i, {}};
        break;
      case state::trailer_name:
        if (c == '\n') {
          if (!count_line_byte()) return {i, {}};
          end_trailer_line();
          break;
        }
        if (!count_line_byte() || !name_byte(c)) return {i, {}};
        break;
      case state::trailer_value:
        if (c == '\n') {
          if (!count_line_byte()) return {i, {}};
          end_trailer_line();
          break;
        }
        if (!count_line_byte()) return {i, {}};
        if (c == '\r') state_ = state::trailer_lf;
        else if (is_bad_value_byte(c)) {
          fail();
          return {i, {}};
        }
        break;
      case state::trailer_lf:
        // A carriage return inside a trailer line is accepted only directly before the newline.
        if (c != '\n' || !count_line_byte()) {
          fail();
          return {i, {}};
        }
        end_trailer_line();
        break;
      case state::final_lf:
        if (c != '\n') {
          fail();
          return {i, {}};
        }
        state_ = state::done;
        return {i + 1, {}};
      case state::done:
      case state::malformed:
        return {i, {}};
    }
    ++i;
  }
  return {i, {}};
}

}  // namespace server
