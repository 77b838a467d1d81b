/*
 * Computes the accept loops' retry delays and keeps the error that ends serving. A loop that wins
 * lead() takes each delay from failed() and finishes with release(); the others look again at
 * pause_end(). Separate mutexes guard the back-off and the failure.
 */
#include "server/accept.hpp"

#include <cerrno>

#include "server/errors.hpp"
#include "server/notice.hpp"

namespace server {

namespace {

// "5ms", "1s": the duration form of the retry delay.
std::string delay_text(std::chrono::milliseconds d) {
  if (d.count() >= 1000) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

bool accept_state::passing(int e) noexcept {
  return e == ECONNRESET || e == ECONNABORTED || e == EINTR || e == EMFILE || e == ENFILE || e == EAGAIN ||
         e == EWOULDBLOCK || e == ETIMEDOUT;
}

bool accept_state::lead() {
  std::lock_guard lock(backoff_mutex_);
  if (paused.load(std::memory_order_relaxed)) return false;
  // Until failed() sets a real deadline, pausing loops look again after about 1 ms.
  until_ = clock::now();
  paused.store(true, std::memory_order_relaxed);
  return true;
}

void accept_state::release(bool success) {
  std::lock_guard lock(backoff_mutex_);
  // Without a success the delay stays, so the next back-off goes on doubling from it.
  if (success) delay_ = std::chrono::milliseconds{0};
  paused.store(false, std::memory_order_relaxed);
}

accept_state::clock::time_point accept_state::pause_end() {
  using namespace std::chrono_literals;
  auto soon = clock::now() + 1ms;
  std::lock_guard lock(backoff_mutex_);
  return std::max(until_, soon);
}

accept_state::clock::time_point accept_state::failed(int err) {
  using namespace std::chrono_literals;
  std::lock_guard lock(backoff_mutex_);
  // Gives 5, 10, 20 and so on up to 640 ms, then 1000, as 1280 is capped.
  delay_ = delay_ == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay_ * 2, 1000ms);
  until_ = clock::now() + delay_;
  // The same text as the failure's, made without an exception object: the process may be out
  // of file descriptors, and nothing here should need one.
  notice("http: Accept error: accept tcp " + local + ": accept: " + errno_text(err) + "; retrying in " +
         delay_text(delay_));
  return until_;
}

void accept_state::end(int err) {
  auto cause = std::make_exception_ptr(syscall_error("accept", err));
  auto e = std::make_exception_ptr(net_op_error("accept", "tcp", local, cause));
  std::lock_guard lock(end_mutex_);
  // Set under the mutex that the waiter's predicate holds, so the wake-up cannot be missed.
  if (!failure_) failure_ = e;
  stopping.store(true);
  ended_.notify_all();
}

std::exception_ptr accept_state::wait_for_end() {
  std::unique_lock lock(end_mutex_);
  ended_.wait(lock, [&] { return failure_ != nullptr; });
  return failure_;
}

}  // namespace server
