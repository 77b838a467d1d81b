#pragma once
// listen_and_serve: the HTTP/1.x server's entry.
#include <exception>
#include <string_view>

#include "server/handler.hpp"

namespace server {

// Opens one listening socket for `address` (":" and a port or service name) and serves every
// connection with `h` until accepting fails for a cause that does not pass. Returns the failure
// that ended serving (a listen failure at once).
std::exception_ptr listen_and_serve(std::string_view address, handler& h);

}  // namespace server
