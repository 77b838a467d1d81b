#include "server/poller.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace server {

namespace {

// Events taken from the set in one look; more wait for the next round.
constexpr int batch = 128;

int make_epoll() {
  int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::system_category(), "epoll_create1");
  return fd;
}

}  // namespace

poller::poller(asio::io_context& ctx) : ctx_(ctx), epfd_(make_epoll()), watch_(ctx, epfd_) { arm(); }

poller::~poller() {
  // Only reached with no connection left (a server that failed to start); drop any that are.
  while (head_) remove(*head_);
}

int poller::add(watched_fd& w) noexcept {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = &w;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, w.fd, &ev) != 0) return errno;
  w.readable = false;
  w.peer_done = false;
  w.writable = true;
  w.out_events = false;
  w.prev = nullptr;
  w.next = head_;
  if (head_) head_->prev = &w;
  head_ = &w;
  w.linked = true;
  return 0;
}

void poller::remove(watched_fd& w) noexcept {
  if (w.waits(watched_fd::wait_kind::turn)) {
    watched_fd** link = &turns_head_;
    watched_fd* before = nullptr;
    while (*link && *link != &w) {
      before = *link;
      link = &(*link)->next_turn;
    }
    if (*link) {
      *link = w.next_turn;
      if (turns_tail_ == &w) turns_tail_ = before;
    }
    w.next_turn = nullptr;
  }
  w.waiter.drop();
  if (!w.linked) return;
  if (w.prev) w.prev->next = w.next;
  else head_ = w.next;
  if (w.next) w.next->prev = w.prev;
  w.prev = w.next = nullptr;
  w.linked = false;
}

int poller::want_writable(watched_fd& w) noexcept {
  if (w.out_events) return 0;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = &w;
  // Modifying the entry looks at the descriptor again: writability already regained is reported.
  if (::epoll_ctl(epfd_, EPOLL_CTL_MOD, w.fd, &ev) != 0) return errno;
  w.out_events = true;
  return 0;
}

void poller::arm() {
  watch_.async_wait(asio::posix::descriptor_base::wait_read, [this](std::error_code ec) {
    if (!ec) on_ready();
  });
}

// Marks what each reported descriptor is ready for and resumes its waiter. A resumed task runs
// until it waits again; it may end its connection, which takes only its own entry out, and each
// entry comes at most once per look.
void poller::on_ready() {
  epoll_event events[batch];
  int n = ::epoll_wait(epfd_, events, batch, 0);
  in_round_ = true;
  for (int i = 0; i < n; ++i) {
    auto* w = static_cast<watched_fd*>(events[i].data.ptr);
    std::uint32_t e = events[i].events;
    bool in = (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    bool out = (e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0;
    if (in) w->readable = true;
    if (e & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) w->peer_done = true;
    if (out) w->writable = true;
    if ((in && w->waits(watched_fd::wait_kind::read)) || (out && w->waits(watched_fd::wait_kind::write)))
      w->waiter.fire();
  }
  in_round_ = false;
  run_turns();
  arm();
}

void poller::queue_turn(watched_fd& w) noexcept {
  w.next_turn = nullptr;
  if (turns_tail_) turns_tail_->next_turn = &w;
  else turns_head_ = &w;
  turns_tail_ = &w;
  // Outside a round (a task resumed by a timer, a post, its start), the turns run from the
  // worker's queue, after what is already in it.
  if (!in_round_ && !turns_posted_) {
    turns_posted_ = true;
    asio::post(ctx_, [this] {
      turns_posted_ = false;
      run_turns();
    });
  }
}

// Resumes the tasks that wait for their turn now; those that ask again meanwhile wait for the
// next run, so that a task with a steady stream of requests does not hold the others up.
void poller::run_turns() {
  watched_fd* w = turns_head_;
  turns_head_ = turns_tail_ = nullptr;
  while (w) {
    watched_fd* next = w->next_turn;
    w->next_turn = nullptr;
    w->waiter.fire();
    w = next;
  }
}

}  // namespace server
