/*
 * Turns a lost connection into a raised flag, which spares later calls the peek until reset.
 */
#include "server/cancel.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace server {

bool cancel_signal::raised() noexcept {
  if (raised_.load(std::memory_order_acquire)) return true;
  int fd = fd_.load(std::memory_order_acquire);
  if (fd < 0) return false;
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // Zero means the peer ended its side; an interrupted look proves nothing.
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    raise();
    return true;
  }
  return false;
}

}  // namespace server
