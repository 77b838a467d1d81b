#include "server/worker.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "server/accept.hpp"
#include "server/buffers.hpp"
#include "server/connection.hpp"
#include "server/errors.hpp"

namespace server {

namespace {

using namespace std::chrono_literals;

// Events taken from the set in one look; more wait for the next round.
constexpr int event_batch = 256;
// Connections accepted in one round before the connections already served get their turn.
constexpr int accept_batch = 16;
// A worker that has taken more connections than the one with the fewest by more than this
// hands the next one it accepts to that worker.
constexpr unsigned long share_slack = 2;
// How long a worker must be quiet before it gives freed memory back to the system.
constexpr auto quiet_before_trim = 1000ms;
constexpr auto half_close_wait = 500ms;

// The tags of the two descriptors in a set that are not connections.
char listener_tag;
char inbox_tag;

}  // namespace

worker::worker(accept_state& shared, handler& h, int listen_fd) : shared_(shared), h_(h), listen_fd_(listen_fd) {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) throw syscall_error("epoll_create1", errno);
  inbox_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (inbox_fd_ < 0) {
    int err = errno;
    ::close(epfd_);
    throw syscall_error("eventfd", err);
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.ptr = &inbox_tag;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, inbox_fd_, &ev) != 0) {
    int err = errno;
    ::close(inbox_fd_);
    ::close(epfd_);
    throw syscall_error("epoll_ctl", err);
  }
}

worker::~worker() {
  // Only a worker that never served is destroyed (a server that failed to start).
  if (thread_.joinable()) thread_.detach();
  ::close(inbox_fd_);
  ::close(epfd_);
}

void worker::start() {
  thread_ = std::thread([this] { loop(); });
}

void worker::watch_listener() {
  // Exclusive: a new connection wakes one sleeping worker, not all of them.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET | EPOLLEXCLUSIVE;
  ev.data.ptr = &listener_tag;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, listen_fd_, &ev) != 0) throw syscall_error("epoll_ctl", errno);
}

void worker::hand_over(int fd, const sockaddr_storage& peer, socklen_t len) {
  bool signal;
  {
    std::lock_guard lock(inbox_mu_);
    inbox_.push_back(handed{fd, peer, len});
    signal = !inbox_signalled_;
    inbox_signalled_ = true;
  }
  if (signal) {
    std::uint64_t one = 1;
    ssize_t n = ::write(inbox_fd_, &one, sizeof one);
    (void)n;  // the counter cannot overflow: it is drained at every wake-up
  }
}

// ---- the loop ----

void worker::loop() {
  epoll_event events[event_batch];
  for (;;) {
    int timeout = wait_timeout(clock::now());
    int n = ::epoll_wait(epfd_, events, event_batch, timeout);
    if (n < 0) n = 0;  // interrupted
    for (int i = 0; i < n; ++i) on_event(events[i].data.ptr, events[i].events);
    accept_ready();
    run_queued();
    run_timers(clock::now());
    flush_round();
    free_retired();
    if (n == 0 && timeout > 0 && trim_worthwhile()) {
      // Quiet for a while after freeing much: memory goes back to the system.
      shrink_request_records();
      trim_freed_memory();
    }
  }
}

int worker::wait_timeout(clock::time_point now) const {
  if (run_queue_.head || (listener_ready_ && !accept_waits_ && !shared_.stopping.load(std::memory_order_relaxed)))
    return 0;
  clock::time_point next = clock::time_point::max();
  if (!lingering_.empty()) next = lingering_.front().until;
  if (accept_waits_ && accept_at_ < next) next = accept_at_;
  if (trim_worthwhile()) next = std::min(next, now + quiet_before_trim);
  if (next == clock::time_point::max()) return -1;
  if (next <= now) return 0;
  // Rounded up, so that the deadline has passed when the wait ends.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now + 999us).count();
  return ms > 3600000 ? 3600000 : static_cast<int>(ms);
}

void worker::on_event(void* tag, std::uint32_t events) {
  if (tag == &listener_tag) {
    listener_ready_ = true;
  } else if (tag == &inbox_tag) {
    take_inbox();
  } else {
    static_cast<connection*>(tag)->on_events(events);
  }
}

// The least busy worker by connections taken.
worker* worker::least_taken() noexcept {
  worker* least = this;
  unsigned long fewest = taken_.load(std::memory_order_relaxed);
  for (worker* other : shared_.workers) {
    unsigned long n = other->taken_.load(std::memory_order_relaxed);
    if (n < fewest) {
      fewest = n;
      least = other;
    }
  }
  return least;
}

// True when a connection waits to be accepted (or the listener has an error to report).
static bool listener_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

// Accepts what waits, a batch per round. Failures that pass are retried after a delay that all
// workers share (see accept_state).
void worker::accept_ready() {
  if (shared_.stopping.load(std::memory_order_relaxed)) {
    listener_ready_ = accept_waits_ = false;
    return;
  }
  auto now = clock::now();
  if (accept_waits_) {
    if (now < accept_at_) return;
    accept_waits_ = false;
    listener_ready_ = true;  // look again: what waited in the queue brings no new event
  }
  bool looked = false;  // at the other workers' counts, this round
  for (int k = 0; k < accept_batch && listener_ready_; ++k) {
    if (role_ == accept_role::normal && shared_.paused.load(std::memory_order_relaxed)) {
      accept_at_ = shared_.pause_end();
      accept_waits_ = true;
      return;
    }
    sockaddr_storage peer;
    socklen_t len = sizeof peer;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      stop_leading(true);
      // New connections are shared out evenly: one worker far ahead of another hands it over.
      // The counts of the others are looked at once a round at most, and only when this one may
      // be ahead of the fewest seen last time (counts only grow, so that is never more than the
      // fewest now).
      worker* to = this;
      unsigned long mine = taken_.load(std::memory_order_relaxed);
      if (mine > fewest_seen_ + share_slack) {
        if (!looked) {
          least_ = least_taken();
          fewest_seen_ = least_->taken_.load(std::memory_order_relaxed);
          looked = true;
        }
        if (fewest_seen_ + share_slack < mine) {
          to = least_;
          ++fewest_seen_;
        }
      }
      to->taken_.fetch_add(1, std::memory_order_relaxed);
      if (to == this) {
        start_connection(fd, peer, len);
      } else {
        try {
          to->hand_over(fd, peer, len);
        } catch (...) {
          start_connection(fd, peer, len);
        }
      }
      continue;
    }
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      listener_ready_ = false;
      stop_leading(false);
      return;
    }
    // Interrupted, or the peer gave up while it waited in the queue: try the next one.
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
    if (!accept_state::passing(err)) {
      listener_ready_ = false;
      shared_.end(err);
      return;
    }
    bool no_descriptor = err == EMFILE || err == ENFILE;
    if (role_ == accept_role::normal) {
      // Out of descriptors with no connection waiting: another loop took the last descriptor,
      // and the connection this loop was after.
      if (no_descriptor && !listener_readable(listen_fd_)) continue;
      if (!shared_.lead()) continue;  // another loop leads: pause
      if (no_descriptor) {
        // Leads a back-off that has not started yet: looks again once the accepts in flight on
        // other loops are over.
        role_ = accept_role::checking;
        accept_at_ = now + 1ms;
        accept_waits_ = true;
        return;
      }
    } else if (role_ == accept_role::checking && no_descriptor && !listener_readable(listen_fd_)) {
      stop_leading(false);
      continue;
    }
    role_ = accept_role::backing_off;
    accept_at_ = shared_.failed(err);
    accept_waits_ = true;
    return;
  }
}

void worker::stop_leading(bool success) noexcept {
  if (role_ == accept_role::normal) return;
  role_ = accept_role::normal;
  shared_.release(success);
}

void worker::take_inbox() {
  std::uint64_t count;
  ssize_t n = ::read(inbox_fd_, &count, sizeof count);
  (void)n;
  {
    std::lock_guard lock(inbox_mu_);
    inbox_taken_.swap(inbox_);
    inbox_signalled_ = false;
  }
  for (const handed& h : inbox_taken_) start_connection(h.fd, h.peer, h.len);
  inbox_taken_.clear();
}

void worker::start_connection(int fd, const sockaddr_storage& peer, socklen_t len) {
  connection* c;
  try {
    c = new connection(*this, fd, peer, len);
  } catch (...) {
    ::close(fd);  // no memory for it
    return;
  }
  // The request has often arrived with the connection: it is read at once. The socket joins
  // the set only when the connection first has to wait.
  c->run();
}

template <connection* connection::*Next, bool connection::*Queued>
void worker::queue<Next, Queued>::push(connection& c) noexcept {
  if (c.*Queued) return;
  c.*Queued = true;
  c.*Next = nullptr;
  if (tail) tail->*Next = &c;
  else head = &c;
  tail = &c;
}

template <connection* connection::*Next, bool connection::*Queued>
template <class F>
void worker::queue<Next, Queued>::drain(F f) {
  connection* c = head;
  head = tail = nullptr;
  while (c) {
    connection* next = c->*Next;
    c->*Next = nullptr;
    c->*Queued = false;
    f(*c);
    c = next;
  }
}

void worker::run_queued() {
  run_queue_.drain([](connection& c) { c.run(); });
}

void worker::run_timers(clock::time_point now) {
  while (!lingering_.empty() && lingering_.front().until <= now) {
    connection* c = lingering_.front().c;
    lingering_.pop_front();
    c->linger_done();
  }
}

// The end of a round: the log lines of the round in one write, then the answers.
void worker::flush_round() {
  h_.before_send();
  flush_queue_.drain([](connection& c) { c.flush(); });
}

void worker::free_retired() noexcept {
  connection** link = &retired_;
  while (connection* c = *link) {
    if (c->queued_flush || c->queued_run) {
      link = &c->next_retired;  // still on a list of this round: freed once it is off
      continue;
    }
    *link = c->next_retired;
    delete c;
  }
}

// ---- for the connections ----

void worker::queue_flush(connection& c) noexcept { flush_queue_.push(c); }

void worker::queue_run(connection& c) noexcept { run_queue_.push(c); }

void worker::linger(connection& c) { lingering_.push_back(lingering{clock::now() + half_close_wait, &c}); }

int worker::watch(connection& c, bool added, bool writable) noexcept {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (writable ? EPOLLOUT : 0u);
  ev.data.ptr = &c;
  // Adding or modifying the entry looks at the descriptor: readiness it already has is reported.
  if (::epoll_ctl(epfd_, added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd(), &ev) != 0) return errno;
  return 0;
}

void worker::retire(connection& c) noexcept {
  c.next_retired = retired_;
  retired_ = &c;
}

}  // namespace server
