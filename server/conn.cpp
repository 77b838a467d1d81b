/*
 * Moves bytes between a client socket and two pooled buffers, waiting in coroutines only when the
 * socket can't proceed. The readiness flags in `io_` steer this: a read or write is tried while
 * its flag is set, a would-block result clears it, and the coroutine then waits on the poller.
 * Output gathers in the string from out() and leaves through try_flush, with flush finishing what
 * the socket did not take. Pending output is sent before more input is read. The pools are per
 * thread and take no locks.
 */
#include "server/conn.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/error.hpp>
#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <vector>

namespace server {

namespace {

// Awaits with this token yield the error code as a value instead of throwing, hence the `auto
// [wait_ec]` bindings below.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t pooled_bytes = read_buffer::size + read_buffer::reserve;
// Free blocks kept per thread; more are handed back to the allocator.
constexpr std::size_t pool_limit = 256;
// A write buffer that grew past this is not kept for reuse.
constexpr std::size_t out_keep_limit = 64 * 1024;

// Recycles blocks that all have `pooled_bytes` (4096 + 256 = 4352) bytes; storage of any other
// length must not be given here, since take() hands blocks out without a size.
struct block_pool {
  std::vector<char*> free;
  ~block_pool() {
    for (char* b : free) delete[] b;
  }
  char* take() {
    if (free.empty()) return new char[pooled_bytes];
    char* b = free.back();
    free.pop_back();
    return b;
  }
  // Takes ownership in every case: a full pool, or a push_back that throws, ends in delete[], so
  // callers can stay noexcept.
  void give(char* b) noexcept {
    if (free.size() < pool_limit) {
      try {
        free.push_back(b);
        return;
      } catch (...) {
      }
    }
    delete[] b;
  }
};

struct out_pool {
  std::vector<std::string*> free;
  ~out_pool() {
    for (auto* s : free) delete s;
  }
  std::string* take() {
    if (free.empty()) {
      auto* s = new std::string;
      s->reserve(read_buffer::size);
      return s;
    }
    std::string* s = free.back();
    free.pop_back();
    return s;
  }
  // clear() keeps the capacity, so the limit is tested on what the string has grown to, not on its
  // last content.
  void give(std::string* s) noexcept {
    s->clear();
    if (s->capacity() <= out_keep_limit && free.size() < pool_limit) {
      try {
        free.push_back(s);
        return;
      } catch (...) {
      }
    }
    delete s;
  }
};

thread_local block_pool blocks;
thread_local out_pool outs;

}  // namespace

// ---- read buffer ----

read_buffer::~read_buffer() {
  // Drops unread bytes first, because give_back() refuses to release storage while any remain.
  begin_ = end_ = 0;
  give_back();
}

void read_buffer::take() {
  if (data_) return;
  data_ = blocks.take();
  cap_ = pooled_bytes;
  begin_ = end_ = floor_ = carried_ = 0;
}

void read_buffer::give_back() noexcept {
  if (!data_ || unread() != 0) return;
  // `data_` points into `big_` when that is set; such storage is freed here and never enters the
  // block pool.
  if (big_) big_.reset();
  else blocks.give(data_);
  data_ = nullptr;
  cap_ = 0;
  begin_ = end_ = floor_ = carried_ = 0;
}

void read_buffer::begin_request() noexcept {
  floor_ = 0;
  if (!data_) return;
  std::size_t n = unread();
  // More than `size` unread bytes keep the big storage; otherwise the pooled block holds them with
  // at least `reserve` bytes to spare.
  if (big_ && n <= size) {
    // Back to pooled storage once the long head is gone.
    char* b = blocks.take();
    std::memcpy(b, data_ + begin_, n);
    big_.reset();
    data_ = b;
    cap_ = pooled_bytes;
  } else if (begin_ != 0 && n != 0) {
    // Source and target may overlap, so memmove is required. This also invalidates views into the
    // previous head.
    std::memmove(data_, data_ + begin_, n);
  }
  begin_ = 0;
  end_ = n;
  carried_ = n;
}

asio::mutable_buffer read_buffer::space(std::size_t want, bool grow, std::size_t limit) {
  take();
  if (!grow) {
    // With nothing unread, body reads reuse the room behind the head: if it ended at 300, each
    // such read lands at 300 again and the head's views stay valid.
    if (unread() == 0) begin_ = end_ = floor_;
    std::size_t room = cap_ - end_;
    return {data_ + end_, std::min(want, room)};
  }
  if (end_ >= limit) return {data_ + end_, 0};
  // Head bytes stop `reserve` short of the capacity. With 4096 bytes in a 4352-byte block, the
  // storage doubles to 8704 (if the limit allows) and the next read has room up to 8448. Growth
  // moves the bytes, so pointers from data() must be fetched again.
  if (cap_ - reserve <= end_) {
    std::size_t want_cap = std::min(std::max(cap_ * 2, pooled_bytes), limit + reserve);
    auto bigger = std::make_unique<char[]>(want_cap);
    std::memcpy(bigger.get(), data_, end_);
    if (!big_) blocks.give(data_);
    big_ = std::move(bigger);
    data_ = big_.get();
    cap_ = want_cap;
  }
  std::size_t room = std::min(cap_ - reserve - end_, limit - end_);
  return {data_ + end_, std::min(want, room)};
}

// ---- connection ----

namespace {

std::error_code errno_code(int e) { return {e, asio::error::get_system_category()}; }

}  // namespace

conn::conn(int fd, poller& p) noexcept : poller_(p) { io_.fd = fd; }

conn::~conn() {
  close();
  if (out_) outs.give(out_);
}

void conn::close() noexcept {
  if (io_.fd < 0) return;
  // Leaves the poller before the descriptor is closed: the kernel may reuse the number at once for
  // another socket.
  poller_.remove(io_);
  ::close(io_.fd);
  io_.fd = -1;
}

asio::awaitable<std::error_code> conn::read_more(bool head, std::size_t limit) {
  if (pending_out() != 0) co_await flush();  // answers asked for go out before more is read
  for (;;) {
    if (io_.fd < 0) co_return asio::error::bad_descriptor;
    std::error_code ec;
    if (try_read_more(head, limit, ec)) co_return ec;
    co_await flush_before_waiting();
    auto [wait_ec] = co_await poller_.async_ready(io_, false, use_tuple);
    if (wait_ec) co_return wait_ec;
  }
}

bool conn::try_read_more(bool head, std::size_t limit, std::error_code& ec) {
  if (pending_out() != 0 || io_.fd < 0) return false;
  auto buf = in.space(read_buffer::size, head, limit);
  // Tested before readiness, so a spent budget ends the read at once instead of waiting for bytes
  // that have no place to go.
  if (buf.size() == 0) {
    ec = asio::error::eof;  // the read budget is used up
    return true;
  }
  if (!io_.readable) return false;
  for (;;) {
    ssize_t n = ::recv(io_.fd, buf.data(), buf.size(), 0);
    if (n > 0) {
      in.commit(static_cast<std::size_t>(n));
      // Less than asked for: the socket is drained, and only new bytes make it readable again
      // (unless the end of input is known to follow: it brings no new readiness).
      if (static_cast<std::size_t>(n) < buf.size() && !io_.peer_done) io_.readable = false;
      ec = {};
      return true;
    }
    if (n == 0) {
      ec = asio::error::eof;
      return true;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      io_.readable = false;
      return false;
    }
    ec = errno_code(e);
    return true;
  }
}

std::size_t conn::send_now(const char* data, std::size_t size, std::error_code& ec) {
  std::size_t sent = 0;
  while (sent < size && io_.writable) {
    ssize_t n = ::send(io_.fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) {
      ec = errno_code(e);
      break;
    }
    io_.writable = false;
    // Without this notice the wait for room might never end, so a failure to register counts as a
    // send failure.
    if (int err = poller_.want_writable(io_)) ec = errno_code(err);
  }
  return sent;
}

asio::awaitable<std::error_code> conn::send_all(const char* data, std::size_t size) {
  while (size > 0) {
    if (io_.fd < 0) co_return asio::error::bad_descriptor;
    std::error_code ec;
    std::size_t n = send_now(data, size, ec);
    if (ec) co_return ec;
    data += n;
    size -= n;
    if (size == 0) break;
    if (io_.writable) continue;
    auto [wait_ec] = co_await poller_.async_ready(io_, true, use_tuple);
    if (wait_ec) co_return wait_ec;
  }
  co_return std::error_code{};
}

bool conn::try_flush(std::error_code& ec) {
  release_held_output();
  // A write error is permanent: later output is discarded and the first error is reported again.
  if (!out_ || out_->empty() || write_error) {
    if (out_) out_->clear();
    ec = write_error;
    return true;
  }
  if (io_.fd < 0) return false;
  std::error_code send_ec;
  std::size_t n = send_now(out_->data(), out_->size(), send_ec);
  if (send_ec) {
    write_error = send_ec;
    out_->clear();
    ec = send_ec;
    return true;
  }
  if (n == out_->size()) {
    out_->clear();
    ec = {};
    return true;
  }
  out_->erase(0, n);  // the rest waits for room in the socket
  return false;
}

std::string& conn::out() {
  if (!out_) out_ = outs.take();
  return *out_;
}

asio::awaitable<std::error_code> conn::flush() {
  std::error_code ec;
  if (try_flush(ec)) co_return ec;
  // send_all keeps a raw pointer into the string across its waits, so nothing may append to the
  // write buffer until this finishes.
  ec = co_await send_all(out_->data(), out_->size());  // the rest, once the socket takes it
  if (ec) write_error = ec;
  out_->clear();
  co_return ec;
}

asio::awaitable<void> conn::flush_before_waiting() {
  release_held_output();
  if (out_ && !out_->empty()) {
    std::error_code ec = co_await flush();
    (void)ec;  // kept in write_error
  }
}

asio::awaitable<void> conn::write_direct(std::string_view bytes) {
  co_await flush_before_waiting();  // answers held back for pipelined requests go first
  std::error_code ec = co_await send_all(bytes.data(), bytes.size());
  (void)ec;  // a failure to send a refusal is ignored
}

void conn::release_idle_buffers() noexcept {
  if (out_ && out_->empty()) {
    outs.give(out_);
    // Cleared so that the destructor does not give the same string to the pool twice.
    out_ = nullptr;
  }
  if (in.unread() == 0) in.give_back();
}

asio::awaitable<void> conn::close_at_once() {
  co_await flush();
  close();
}

asio::awaitable<void> conn::half_close_and_wait() {
  co_await flush();
  if (io_.fd >= 0) ::shutdown(io_.fd, SHUT_WR);
  // Closing while input is still unread can make TCP reset the connection and cost the client the
  // answer; the pause gives it time to read.
  asio::steady_timer t(executor(), std::chrono::milliseconds(500));
  co_await t.async_wait(use_tuple);
  close();
}

std::string peer_text(const asio::ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string port = std::to_string(ep.port());
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string() + ":" + port;
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + port;
  return addr.to_string() + ":" + port;
}

}  // namespace server
