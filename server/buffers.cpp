#include "server/buffers.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace server {

namespace {

constexpr std::size_t pooled_bytes = read_buffer::size + read_buffer::reserve;
// Free buffers kept per thread; more are handed back to the allocator.
constexpr std::size_t pool_limit = 256;
// What a quiet thread keeps of its pools.
constexpr std::size_t quiet_pool_limit = 16;
// A write buffer that grew past this is not kept for reuse.
constexpr std::size_t out_keep_limit = 64 * 1024;
// Freed this much since the last trim, a quiet worker gives memory back to the system.
constexpr std::size_t trim_threshold = 1024 * 1024;

thread_local std::size_t t_freed = 0;

}  // namespace

// The storage of a read buffer of the pooled size.
struct pooled_block {
  char bytes[pooled_bytes];
};

namespace {

thread_local free_list<pooled_block> blocks(pool_limit);
thread_local free_list<std::string> outs(pool_limit);

}  // namespace

read_buffer::~read_buffer() {
  begin_ = end_ = 0;
  give_back();
}

void read_buffer::take() {
  if (data_) return;
  block_ = blocks.take();
  data_ = block_->bytes;
  cap_ = pooled_bytes;
  start_ = begin_ = end_ = floor_ = carried_ = 0;
}

void read_buffer::give_back() noexcept {
  if (!data_ || unread() != 0) return;
  if (big_) {
    t_freed += cap_;
    big_.reset();
  } else {
    blocks.give(block_);
    block_ = nullptr;
  }
  data_ = nullptr;
  cap_ = 0;
  start_ = begin_ = end_ = floor_ = carried_ = 0;
}

void read_buffer::compact() noexcept {
  if (start_ == 0) return;
  std::memmove(data_, data_ + start_, end_ - start_);
  begin_ -= start_;
  end_ -= start_;
  floor_ = floor_ > start_ ? floor_ - start_ : 0;
  start_ = 0;
}

void read_buffer::begin_request() noexcept {
  std::size_t n = unread();
  carried_ = n;
  if (!data_) return;
  if (n == 0) {
    start_ = begin_ = end_ = floor_ = 0;
    return;
  }
  start_ = floor_ = begin_;
  if (big_ && n <= size) {
    // Back to pooled storage once the long head is gone; without a pooled block to spare the
    // long storage is kept for now.
    pooled_block* b = nullptr;
    try {
      b = blocks.take();
    } catch (...) {
    }
    if (b) {
      std::memcpy(b->bytes, data_ + begin_, n);
      t_freed += cap_;
      big_.reset();
      block_ = b;
      data_ = b->bytes;
      cap_ = pooled_bytes;
      start_ = floor_ = begin_ = 0;
      end_ = n;
      return;
    }
  }
  // Read-ahead stays in place while there is room to read behind it.
  if (cap_ - end_ < reserve) compact();
}

read_buffer::span read_buffer::space(std::size_t want, bool grow, std::size_t limit) {
  take();
  if (!grow) {
    if (unread() == 0) begin_ = end_ = floor_;
    std::size_t room = cap_ - end_;
    return {data_ + end_, std::min(want, room)};
  }
  if (request_bytes() >= limit) return {data_ + end_, 0};
  if (cap_ - reserve <= end_) compact();
  if (cap_ - reserve <= end_) {
    std::size_t want_cap = std::min(std::max(cap_ * 2, pooled_bytes), limit + reserve);
    auto bigger = std::make_unique<char[]>(want_cap);
    std::memcpy(bigger.get(), data_, end_);
    if (big_) {
      t_freed += cap_;
    } else {
      blocks.give(block_);
      block_ = nullptr;
    }
    big_ = std::move(bigger);
    data_ = big_.get();
    cap_ = want_cap;
  }
  std::size_t room = std::min(cap_ - reserve - end_, limit - request_bytes());
  return {data_ + end_, std::min(want, room)};
}

std::string* take_write_buffer() {
  std::string* s = outs.take();
  if (s->capacity() < read_buffer::size) s->reserve(read_buffer::size);
  return s;
}

void give_write_buffer(std::string* s) noexcept {
  s->clear();
  outs.give(s, s->capacity() <= out_keep_limit);
}

void note_freed(std::size_t bytes) noexcept { t_freed += bytes; }

bool trim_worthwhile() noexcept { return t_freed >= trim_threshold; }

void trim_freed_memory() noexcept {
  blocks.shrink(quiet_pool_limit);
  outs.shrink(quiet_pool_limit);
  t_freed = 0;
  ::malloc_trim(0);
}

}  // namespace server
