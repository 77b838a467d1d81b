#include "router/output.hpp"

#include <atomic>
#include <mutex>
#include <string>

#include "server/notice.hpp"

namespace router {

namespace {

// The standard-output lock. A waiter sleeps in the kernel: when standard output blocks (a pipe
// that is not read), the workers waiting for it spend no processor time.
std::mutex g_output_lock;
std::atomic<bool> g_hold{false};
thread_local std::string t_held;

void write_locked(std::string_view text) noexcept {
  std::lock_guard lock(g_output_lock);
  server::write_all(1, text);
}

}  // namespace

void write_stdout(std::string_view text) noexcept {
  if (!g_hold.load(std::memory_order_relaxed)) {
    write_locked(text);
    return;
  }
  try {
    t_held.append(text);
  } catch (...) {
    write_locked(text);  // no memory to hold it: write it now
  }
}

void hold_stdout() noexcept { g_hold.store(true); }

std::string* held_stdout() noexcept { return g_hold.load(std::memory_order_relaxed) ? &t_held : nullptr; }

void flush_stdout() noexcept {
  if (t_held.empty()) return;
  write_locked(t_held);
  if (t_held.capacity() > 65536) std::string().swap(t_held);
  else t_held.clear();
}

}  // namespace router
