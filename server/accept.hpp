#pragma once
// What the accept loops of all workers share: the listener's address, the retry back-off after
// a failure that passes, how many connections each worker has taken, and the failure that ends
// serving.
//
// Retrying after a failure is one sequence of delays and notices for all loops: the loop that
// fails first leads it, and the others pause until it ends. While the others pause the leader
// alone accepts, so what it sees is what one accept loop would see: with several loops, running
// out of descriptors can otherwise be a loop losing the race for the last one (or for the
// connection it was after) against another, which accepts.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

namespace server {

class worker;

struct accept_state {
  using clock = std::chrono::steady_clock;

  explicit accept_state(std::string local_address) : local(std::move(local_address)) {}

  const std::string local;  // the listener's address, for the notices and the failure
  // Every worker, filled before any accepts.
  std::vector<worker*> workers;

  std::atomic<bool> paused{false};  // a loop leads a back-off; the others do not accept
  std::atomic<bool> stopping{false};  // serving has ended: no loop accepts any more

  // True when the calling loop becomes the leader of a back-off.
  bool lead();
  // The leader's back-off ends: after a success the delays start over.
  void release(bool success);
  // Until when a pausing loop waits before it looks again.
  clock::time_point pause_end();
  // The leader's next delay, with its notice; the time it ends.
  clock::time_point failed(int err);
  // Serving ends with the accept failure `err` (the first one wins).
  void end(int err);
  // Blocks until serving has ended; the failure that ended it.
  std::exception_ptr wait_for_end();

  // Accept failures that pass: reset or aborted by the peer, interrupted, no file descriptor
  // left, would block, timed out.
  static bool passing(int err) noexcept;

 private:
  std::mutex backoff_mutex_;
  std::chrono::milliseconds delay_{0};
  clock::time_point until_{};  // the end of the leader's current delay

  std::mutex end_mutex_;
  std::condition_variable ended_;
  std::exception_ptr failure_;
};

}  // namespace server
