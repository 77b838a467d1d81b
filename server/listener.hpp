#pragma once
// The listening socket: the port of a listen address resolved, and one TCP socket for it on
// every local interface.
#include <exception>
#include <string>
#include <string_view>

namespace server {

struct listener {
  int fd = -1;
  int port = 0;       // as resolved (0: the system chooses)
  std::string local;  // the bound address, "[::]:8080" (or "0.0.0.0:8080" without IPv6)
};

// Resolves `address` (":" and a port or service name) and opens and binds a dual-stack
// wildcard socket for it, with the options every accepted connection inherits. The failure,
// as the listen's error, or null.
std::exception_ptr open_listener(std::string_view address, listener& out);

// Starts taking connections with the system's largest queue: the failure, or null.
std::exception_ptr start_listening(const listener& l);

}  // namespace server
