#pragma once
// The cancellation signal of a request: raised when the request is finished or the client is
// seen to have gone. While the handler runs the server watches the socket for the peer going
// away; as handlers run to completion on the connection's task, the watch is a look at the
// socket taken when someone asks (a one-byte peek that does not wait): a byte that has arrived
// stays where it is and becomes the first byte of the next request.
#include <atomic>

namespace server {

class cancel_signal {
 public:
  // True once raised. While the socket is watched, also looks whether the peer has closed or
  // the connection failed, and raises the signal if so.
  bool raised() noexcept;
  void raise() noexcept { raised_.store(true, std::memory_order_release); }

  // The connection's side: arm for a new request, start and stop watching the socket.
  void reset() noexcept {
    raised_.store(false, std::memory_order_relaxed);
    fd_.store(-1, std::memory_order_relaxed);
  }
  void watch(int fd) noexcept { fd_.store(fd, std::memory_order_release); }
  void stop_watching() noexcept { fd_.store(-1, std::memory_order_release); }

 private:
  std::atomic<bool> raised_{false};
  std::atomic<int> fd_{-1};
};

}  // namespace server
