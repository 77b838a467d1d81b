#pragma once
// One accepted connection, served by one coroutine for its whole life.
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "server/handler.hpp"

namespace server {

// A connection's socket, bound to the io_context of its worker thread.
using socket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

// Reads requests one after another, hands each to `h`, writes the answers, and keeps or closes
// the connection by the reuse rules.
asio::awaitable<void> serve_connection(socket sock, handler& h);

// The peer address text: "1.2.3.4:port" (IPv4-mapped peers too) or "[v6%zone]:port".
std::string peer_text(const asio::ip::tcp::endpoint& ep);

}  // namespace server
