#pragma once
// The readiness poller of one worker thread: an edge-triggered epoll set of the worker's
// connections, itself watched by the worker's io_context. A connection's descriptor is added
// once, when it is taken over, and stays in the set until it is closed: waiting for it costs no
// system call (no re-arming), and a read that comes back short tells that the socket is drained,
// so the next wait needs no failed read first.
//
// A waiting task's completion handler is kept in the connection's record (no allocation) and
// called on the worker thread when the poller sees the descriptor become ready.
#include <asio/async_result.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <new>
#include <system_error>
#include <type_traits>
#include <utility>

namespace server {

// One stored completion handler taking a std::error_code, held in place.
class ready_waiter {
 public:
  ready_waiter() = default;
  ready_waiter(const ready_waiter&) = delete;
  ready_waiter& operator=(const ready_waiter&) = delete;
  ~ready_waiter() { drop(); }

  template <class H>
  void set(H&& h) {
    using handler_type = std::decay_t<H>;
    static_assert(sizeof(handler_type) <= sizeof(storage_) && alignof(handler_type) <= alignof(std::max_align_t),
                  "completion handler too large to keep in place");
    drop();
    ::new (static_cast<void*>(storage_)) handler_type(std::forward<H>(h));
    call_ = [](void* p, std::error_code ec) {
      auto* stored = static_cast<handler_type*>(p);
      handler_type local(std::move(*stored));
      stored->~handler_type();
      std::move(local)(ec);
    };
    destroy_ = [](void* p) { static_cast<handler_type*>(p)->~handler_type(); };
  }
  bool armed() const noexcept { return call_ != nullptr; }
  // Takes the handler out and calls it; the slot is free again before the call, so the task it
  // resumes may wait anew.
  void fire(std::error_code ec = {}) {
    auto call = call_;
    call_ = nullptr;
    destroy_ = nullptr;
    call(storage_, ec);
  }
  void drop() noexcept {
    if (!destroy_) return;
    auto destroy = destroy_;
    call_ = nullptr;
    destroy_ = nullptr;
    destroy(storage_);
  }

 private:
  alignas(std::max_align_t) unsigned char storage_[32];
  void (*call_)(void*, std::error_code) = nullptr;
  void (*destroy_)(void*) = nullptr;
};

// A descriptor in a poller's set: what was last seen of it and who waits.
struct watched_fd {
  int fd = -1;
  bool readable = false;  // data (or the end of input, or an error) may be there to read
  bool writable = true;   // a send may make progress
  bool peer_done = false;   // the peer shut its side or the connection failed: reads end soon
  bool out_events = false;  // the set reports writability too (added at the first full send)
  // The task's wait (a connection's task waits for one thing at a time) and what it waits for.
  enum class wait_kind : unsigned char { read, write, turn };
  ready_waiter waiter;
  wait_kind waits_for = wait_kind::read;
  bool waits(wait_kind k) const noexcept { return waiter.armed() && waits_for == k; }

  watched_fd* prev = nullptr;
  watched_fd* next = nullptr;
  bool linked = false;
  watched_fd* next_turn = nullptr;  // in the poller's queue of tasks waiting for their turn
};

class poller {
 public:
  explicit poller(asio::io_context& ctx);
  ~poller();
  poller(const poller&) = delete;
  poller& operator=(const poller&) = delete;

  asio::io_context::executor_type executor() noexcept { return ctx_.get_executor(); }

  // Adds `w.fd` to the set (0, or the errno of the failure). Readability found at once is
  // reported like any later one.
  int add(watched_fd& w) noexcept;
  // Takes `w` out before its descriptor is closed; pending waiters are dropped.
  void remove(watched_fd& w) noexcept;
  // Lets the set report writability of `w` too, from now on: 0, or the errno of the failure
  // (the poller then cannot tell when a full socket takes bytes again).
  int want_writable(watched_fd& w) noexcept;

  // Waits for the task's turn: it resumes after the tasks that became ready with it have run
  // up to their own turn or wait, in the order they asked; a task asking again waits for the
  // next round. (Answers of one round so go out together, after all their log lines.)
  template <class Token>
  auto async_turn(watched_fd& w, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [this, &w](auto handler) {
          w.waiter.set(std::move(handler));
          w.waits_for = watched_fd::wait_kind::turn;
          queue_turn(w);
        },
        token);
  }

  // Waits until `w` is readable (write false) or writable (write true). Completes at once (by
  // a post) when the poller already saw it so.
  template <class Token>
  auto async_ready(watched_fd& w, bool write, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [this, &w, write](auto handler) {
          if (write ? w.writable : w.readable) {
            asio::post(ctx_, [h = std::move(handler)]() mutable { std::move(h)(std::error_code{}); });
            return;
          }
          w.waiter.set(std::move(handler));
          w.waits_for = write ? watched_fd::wait_kind::write : watched_fd::wait_kind::read;
        },
        token);
  }

 private:
  void arm();
  void on_ready();
  void queue_turn(watched_fd& w) noexcept;
  void run_turns();

  asio::io_context& ctx_;
  int epfd_ = -1;
  asio::posix::stream_descriptor watch_;
  // Every descriptor in the set: dropped with the poller, and what keeps the records of waiting
  // tasks (which own them) reachable from the worker.
  watched_fd* head_ = nullptr;
  // Tasks waiting for their turn, first to last.
  watched_fd* turns_head_ = nullptr;
  watched_fd* turns_tail_ = nullptr;
  bool in_round_ = false;      // resuming the tasks of a look at the set: turns run after it
  bool turns_posted_ = false;  // a run of the waiting turns is posted
};

}  // namespace server
