#pragma once
// Copies of the short byte runs that answers and log lines are made of.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace text {

// The library's copy, for longer runs (out of line: inlined, it only confuses the compiler's
// bounds checks about the short runs).
[[gnu::noinline]] inline void copy_long(char* dst, const char* src, std::size_t n) noexcept { std::memcpy(dst, src, n); }

// Copies `n` bytes from `src` to `dst` (which do not overlap); a run of up to 16 bytes is
// copied in place, without a call into the library.
inline void copy_bytes(char* dst, const char* src, std::size_t n) noexcept {
  if (n > 16) {
    copy_long(dst, src, n);
  } else if (n >= 8) {
    std::uint64_t head, tail;
    std::memcpy(&head, src, 8);
    std::memcpy(&tail, src + n - 8, 8);
    std::memcpy(dst, &head, 8);
    std::memcpy(dst + n - 8, &tail, 8);
  } else if (n >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, src, 4);
    std::memcpy(&tail, src + n - 4, 4);
    std::memcpy(dst, &head, 4);
    std::memcpy(dst + n - 4, &tail, 4);
  } else if (n > 0) {
    dst[0] = src[0];
    dst[n - 1] = src[n - 1];
    if (n == 3) dst[1] = src[1];
  }
}

}  // namespace text
