#pragma once
// The buffers of a connection: the read buffer, through which all request bytes come, and the
// write buffer, through which all answer bytes go. Both are taken from per-thread pools while a
// request is under way and go back while the connection is idle with nothing read ahead, so an
// idle kept connection holds neither.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace server {

struct pooled_block;

// The read buffer: a window [begin, end) of unread bytes over pooled storage that grows only to
// hold a long request head. The region before the window's start holds the current request's
// head, which the parsed request views; it does not move until the next request begins. Bytes
// read ahead stay where they are for the next request while there is room behind them.
class read_buffer {
 public:
  static constexpr std::size_t size = 4096;
  // Room kept free after a head, so that a body can always be read behind it.
  static constexpr std::size_t reserve = 256;

  read_buffer() = default;
  ~read_buffer();
  read_buffer(const read_buffer&) = delete;
  read_buffer& operator=(const read_buffer&) = delete;

  // Gives the storage back; only when nothing is unread.
  void give_back() noexcept;

  char* data() noexcept { return data_ + begin_; }
  std::size_t unread() const noexcept { return end_ - begin_; }
  std::string_view view() const noexcept { return {data_ + begin_, end_ - begin_}; }
  void consume(std::size_t n) noexcept { begin_ += n; }

  // Starts a request at the first unread byte; the head region of the one before is released.
  void begin_request() noexcept;
  // Ends the head: the bytes before the unread ones stay put while the request lives.
  void keep_head() noexcept { floor_ = begin_; }
  // Bytes from the start of the current request to the end of what was read.
  std::size_t request_bytes() const noexcept { return end_ - start_; }
  // Bytes that were already read ahead when the current request began (not read under its
  // read budget).
  std::size_t carried() const noexcept { return carried_; }

  // Where the next read may go, with at most `want` bytes (storage is taken from the pool when
  // none is held). For a head (`grow`), the storage grows up to `limit` bytes from the request
  // start, and an empty result means the limit is reached; otherwise, once nothing is unread,
  // the window rewinds to just after the head.
  struct span {
    char* data;
    std::size_t size;
  };
  span space(std::size_t want, bool grow, std::size_t limit);
  void commit(std::size_t n) noexcept { end_ += n; }

 private:
  void take();
  // Moves the current request to the front of the storage.
  void compact() noexcept;

  pooled_block* block_ = nullptr;  // the pooled storage, when data_ is in it
  char* data_ = nullptr;
  std::size_t cap_ = 0;
  // The current request starts at start_; its head ends at floor_; [begin_, end_) is unread.
  std::size_t start_ = 0, begin_ = 0, end_ = 0, floor_ = 0, carried_ = 0;
  std::unique_ptr<char[]> big_;  // storage of a head longer than the pooled size
};

// Counts memory freed on this thread that a later trim may give back to the system.
void note_freed(std::size_t bytes) noexcept;

// A free list of objects of one type, kept per thread: what is given back is reused by the next
// take, up to a limit; beyond it, and when the list is shrunk, objects are deleted (and what
// they held counted for the next trim).
template <class T>
class free_list {
 public:
  explicit free_list(std::size_t limit) noexcept : limit_(limit) {}
  ~free_list() { shrink(0); }
  free_list(const free_list&) = delete;
  free_list& operator=(const free_list&) = delete;

  T* take() {
    if (free_.empty()) return new T;
    T* p = free_.back();
    free_.pop_back();
    return p;
  }
  // Takes `p` back for reuse unless it is not `reusable` or the list is full.
  void give(T* p, bool reusable = true) noexcept {
    if (reusable && free_.size() < limit_) {
      try {
        free_.push_back(p);
        return;
      } catch (...) {
      }
    }
    drop(p);
  }
  void shrink(std::size_t keep) noexcept {
    while (free_.size() > keep) {
      drop(free_.back());
      free_.pop_back();
    }
  }

 private:
  static void drop(T* p) noexcept {
    if constexpr (std::is_same_v<T, std::string>) note_freed(p->capacity());
    note_freed(sizeof(T));
    delete p;
  }
  std::vector<T*> free_;
  std::size_t limit_;
};

// Write buffers: strings with room for a few answers, pooled per thread.
std::string* take_write_buffer();
void give_write_buffer(std::string* s) noexcept;

// Gives memory that this thread's pools and the allocator hold but nothing uses back to the
// system; the pools keep a few entries. Called by a worker that has gone quiet.
void trim_freed_memory() noexcept;
// True when this thread has freed enough since the last trim that a trim would give back memory.
bool trim_worthwhile() noexcept;

}  // namespace server
