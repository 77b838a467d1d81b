#pragma once
// One accepted connection, served by one coroutine for its whole life.
#include <asio/awaitable.hpp>
#include <string>

#include "server/conn.hpp"
#include "server/handler.hpp"

namespace server {

// Reads requests one after another, hands each to `h` (or answers it by itself), writes the
// answers, and keeps or closes the connection by the reuse rules. `peer` is the client's address
// as accept reported it ("1.2.3.4:port", "[v6]:port").
asio::awaitable<void> serve_connection(socket sock, std::string peer, handler& h);

}  // namespace server
