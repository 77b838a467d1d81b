#pragma once
// One accepted connection, served by one coroutine for its whole life.
#include <asio/io_context.hpp>
#include <string>

#include "server/conn.hpp"
#include "server/handler.hpp"
#include "server/poller.hpp"

namespace server {

// Takes over the accepted, non-blocking socket `fd` and starts its task on `ctx`: it reads
// requests one after another, hands each to `h` (or answers it by itself), writes the answers,
// and keeps or closes the connection by the reuse rules. `peer` is the client's address as
// accept reported it ("1.2.3.4:port", "[v6]:port"). 0, or the errno that kept the socket from
// being watched by `p` (the descriptor is then closed).
int start_serving(asio::io_context& ctx, poller& p, int fd, std::string peer, handler& h);

}  // namespace server
