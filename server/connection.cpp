// The connection loop: read a request; serve it; finish the answer; keep or close.
#include "server/connection.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "server/errors.hpp"
#include "server/notice.hpp"
#include "server/parser.hpp"

namespace server {

namespace {

using asio::ip::tcp;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::size_t read_budget = 1048576 + 4096;
constexpr std::int64_t unread_body_allowance = 262144;

// Fixed answers written straight to the socket when a request is refused.
std::string fixed_answer(std::string_view status, std::string_view body) {
  std::string a = "HTTP/1.1 ";
  a += status;
  a += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  a += body;
  return a;
}
std::string status_error(std::string_view code_reason, std::string_view text) {
  std::string s(code_reason);
  s += ": ";
  s += text;
  return fixed_answer(s, s);
}
const std::string kTooLarge = fixed_answer("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
const std::string kBadRequest = fixed_answer("400 Bad Request", "400 Bad Request");
const std::string kBadCoding = fixed_answer("501 Not Implemented", "Unsupported transfer encoding");
const std::string kNoHost = status_error("400 Bad Request", "missing required Host header");

struct connection {
  explicit connection(server::socket s) : sock(std::move(s)) {}
  server::socket sock;
  std::string peer;
  std::vector<char> in = std::vector<char>(4096);
  std::size_t start = 0;  // first byte of the current request
  std::size_t end = 0;    // one past the last byte read
  std::string out;
  request req;
  response resp;

  std::size_t buffered() const noexcept { return end - start; }

  // Moves the unread bytes to the front of the buffer.
  void compact() {
    if (start == 0) return;
    std::memmove(in.data(), in.data() + start, end - start);
    end -= start;
    start = 0;
  }

  // Reads more bytes into the buffer, growing it up to `limit` bytes of the current request.
  asio::awaitable<std::error_code> read_more(std::size_t limit) {
    compact();
    if (end == in.size()) in.resize(std::min(in.size() * 2, limit));
    std::size_t room = std::min(in.size(), limit) - end;
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(in.data() + end, room), use_tuple);
    end += n;
    co_return ec;
  }

  asio::awaitable<void> send(std::string_view data) {
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(data.data(), data.size()), use_tuple);
    (void)n;
    if (ec) resp.set_write_failed();
  }

  asio::awaitable<void> half_close_and_wait() {
    std::error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    asio::steady_timer t(sock.get_executor(), std::chrono::milliseconds(500));
    co_await t.async_wait(use_tuple);
    sock.close(ec);
  }

  // Drops up to `n` body bytes; false when the input ended or failed first.
  asio::awaitable<bool> discard(std::int64_t n) {
    while (n > 0) {
      if (buffered() == 0) {
        start = end = 0;
        auto ec = co_await read_more(in.size());
        if (ec && buffered() == 0) co_return false;
      }
      std::size_t take = std::min<std::size_t>(buffered(), static_cast<std::size_t>(n));
      start += take;
      n -= static_cast<std::int64_t>(take);
    }
    co_return true;
  }

  asio::awaitable<void> run(handler& h);
};

asio::awaitable<void> connection::run(handler& h) {
  std::error_code ec;
  for (;;) {
    // Read the request head.
    parse_result pr{parse_status::incomplete};
    bool eof = false;
    for (;;) {
      pr = parse_request(in.data() + start, buffered(), req);
      if (pr.status != parse_status::incomplete) break;
      if (buffered() >= read_budget) break;
      auto rec = co_await read_more(start + read_budget);
      if (rec) {
        eof = true;
        break;
      }
    }
    if (pr.status == parse_status::incomplete) {
      if (eof && buffered() == 0) co_return;
      if (buffered() >= read_budget) {
        co_await send(kTooLarge);
        co_await half_close_and_wait();
        co_return;
      }
      co_await send(kBadRequest);
      co_return;
    }
    if (pr.status == parse_status::bad_coding) {
      co_await send(kBadCoding);
      co_return;
    }
    if (pr.status == parse_status::bad_request) {
      co_await send(kBadRequest);
      co_return;
    }
    if (req.at_least(1, 1) && !req.has_host) {
      co_await send(kNoHost);
      co_return;
    }
    req.peer = peer;

    resp.start(req, out);
    bool panicked = false;
    try {
      h.serve(resp, req);
    } catch (...) {
      notice("http: panic serving " + peer + ": " + error_text(std::current_exception()));
      panicked = true;
    }
    if (panicked) {
      co_await send(out);
      co_return;
    }

    // Drop an unread request body before the answer goes out.
    if (req.content_length > 0) {
      if (req.content_length >= unread_body_allowance && static_cast<std::int64_t>(buffered() - pr.consumed) < req.content_length) {
        resp.set_unread_body(response::unread_body::too_large);
      } else {
        start += pr.consumed;
        pr.consumed = 0;
        bool ok = co_await discard(req.content_length);
        resp.set_unread_body(ok ? response::unread_body::drained : response::unread_body::failed);
      }
    } else if (req.chunked) {
      resp.set_unread_body(response::unread_body::failed);
    }
    resp.finish();
    co_await send(out);
    out.clear();
    start += pr.consumed;
    if (!resp.reuse()) {
      if (resp.half_close()) co_await half_close_and_wait();
      co_return;
    }

    // Idle: wait for four bytes of the next request.
    while (buffered() < 4) {
      auto rec = co_await read_more(in.size() < 4096 ? 4096 : in.size());
      if (rec) co_return;
    }
  }
}

}  // namespace

std::string peer_text(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string port = std::to_string(ep.port());
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string() + ":" + port;
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + port;
  return addr.to_string() + ":" + port;
}

asio::awaitable<void> serve_connection(server::socket sock, handler& h) {
  auto c = std::make_unique<connection>(std::move(sock));
  std::error_code ec;
  auto ep = c->sock.remote_endpoint(ec);
  if (!ec) c->peer = peer_text(ep);
  co_await c->run(h);
  c->sock.close(ec);
}

}  // namespace server
