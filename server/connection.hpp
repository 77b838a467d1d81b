#pragma once
// One accepted connection, served by one coroutine for its whole life.
#include <asio/awaitable.hpp>

#include "server/conn.hpp"
#include "server/handler.hpp"

namespace server {

// Reads requests one after another, hands each to `h` (or answers it by itself), writes the
// answers, and keeps or closes the connection by the reuse rules.
asio::awaitable<void> serve_connection(socket sock, handler& h);

}  // namespace server
