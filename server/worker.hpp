#pragma once
// A worker: one thread running one event loop over one edge-triggered epoll set, which holds the
// listening socket (added so that one worker wakes per new connection), the worker's
// connections and its inbox of connections handed over by other workers. Timers (the 500 ms of
// a half-close, the accept back-off) are kept by the loop itself and bound the wait for events.
//
// A round of the loop: one look at the set; every connection that is ready runs its steps
// until it must wait (plain calls: read, parse, serve, append the answer); then the log lines
// held by the handler go out in one write, and then the answers, one write per connection.
// So a log line always precedes its answer, and a connection that waits on its client has sent
// everything the client asked for.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "server/connection.hpp"
#include "server/handler.hpp"

namespace server {

struct accept_state;

class worker {
 public:
  using clock = std::chrono::steady_clock;

  // Makes the worker's epoll set and inbox; throws syscall_error when the system refuses.
  worker(accept_state& shared, handler& h, int listen_fd);
  ~worker();
  worker(const worker&) = delete;
  worker& operator=(const worker&) = delete;

  // Runs the loop on a thread of its own.
  void start();
  // Adds the listening socket to the set (once it listens).
  void watch_listener();
  // Hands a connection accepted elsewhere to this worker (any thread).
  void hand_over(int fd, const sockaddr_storage& peer, socklen_t len);

  // ---- for the connections of this worker ----
  handler& serving() noexcept { return h_; }
  // Its output goes out in this round's flush.
  void queue_flush(connection& c) noexcept;
  // It goes on in the next round without waiting for its socket.
  void queue_run(connection& c) noexcept;
  // It closes 500 ms from now.
  void linger(connection& c);
  // The set watches its socket from now on (added at the first wait: a connection served and
  // closed in one round never is), for writability too when `writable`; `added` tells whether
  // it is in the set already. 0, or the errno of the failure.
  int watch(connection& c, bool added, bool writable) noexcept;
  // It is closed; the record is freed at the end of the round.
  void retire(connection& c) noexcept;

 private:
  void loop();
  void on_event(void* tag, std::uint32_t events);
  void accept_ready();
  void take_inbox();
  void start_connection(int fd, const sockaddr_storage& peer, socklen_t len);
  void run_queued();
  void run_timers(clock::time_point now);
  void flush_round();
  void free_retired() noexcept;
  int wait_timeout(clock::time_point now) const;
  worker* least_taken() noexcept;
  // This loop's part in a back-off ends (after a success the delays start over).
  void stop_leading(bool success) noexcept;

  accept_state& shared_;
  handler& h_;
  int listen_fd_;
  int epfd_ = -1;
  int inbox_fd_ = -1;  // an eventfd: handed-over connections wait in inbox_
  std::thread thread_;

  std::atomic<unsigned long> taken_{0};
  unsigned long fewest_seen_ = 0;  // the fewest connections a worker had taken, last look
  worker* least_ = this;           // the worker that had

  // The accept loop's state: whether the listener may have connections waiting, this worker's
  // role in a back-off shared by all workers, and when it may accept again.
  enum class accept_role : std::uint8_t { normal, checking, backing_off };
  bool listener_ready_ = false;
  accept_role role_ = accept_role::normal;
  clock::time_point accept_at_{};
  bool accept_waits_ = false;

  std::mutex inbox_mu_;
  struct handed {
    int fd;
    sockaddr_storage peer;
    socklen_t len;
  };
  std::vector<handed> inbox_;
  std::vector<handed> inbox_taken_;
  bool inbox_signalled_ = false;  // under inbox_mu_

  // A first-in first-out list of connections through one of their links, with a flag telling
  // whether a connection is on it.
  template <connection* connection::*Next, bool connection::*Queued>
  struct queue {
    connection* head = nullptr;
    connection* tail = nullptr;
    void push(connection& c) noexcept;
    // Takes everything queued so far out, and runs `f` on each, first to last; what is queued
    // meanwhile waits for the next run.
    template <class F>
    void drain(F f);
  };
  queue<&connection::next_flush, &connection::queued_flush> flush_queue_;
  queue<&connection::next_run, &connection::queued_run> run_queue_;
  connection* retired_ = nullptr;
  struct lingering {
    clock::time_point until;
    connection* c;
  };
  std::deque<lingering> lingering_;
};

}  // namespace server
