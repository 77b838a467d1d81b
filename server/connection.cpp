// The connection loop: read a request; serve it; finish the answer; keep or close.
#include "server/connection.hpp"

#include <execinfo.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <memory>
#include <string>
#include <vector>

#include "server/body.hpp"
#include "server/cancel.hpp"
#include "server/errors.hpp"
#include "server/fixed_answers.hpp"
#include "server/notice.hpp"
#include "server/parser.hpp"
#include "server/tokens.hpp"

namespace server {

namespace {

constexpr std::size_t read_budget = 1048576 + 4096;
constexpr std::int64_t unread_body_allowance = 262144;
constexpr std::int64_t options_body_limit = 4096;
constexpr std::size_t stack_text_limit = 64 * 1024;
// Answers of pipelined requests held back for one write, at most this many bytes.
constexpr std::size_t pipeline_batch_limit = 64 * 1024;

// ---- per-request records, pooled per worker thread ----

struct exchange {
  request req;
  response resp;
  body_reader body;
  cancel_signal cancel;
};

struct exchange_pool {
  std::vector<std::unique_ptr<exchange>> free;
  std::unique_ptr<exchange> take() {
    if (free.empty()) return std::make_unique<exchange>();
    auto x = std::move(free.back());
    free.pop_back();
    return x;
  }
  // A record that grew for an unusually large head is dropped rather than kept idle.
  void give(std::unique_ptr<exchange> x) {
    if (free.size() < 256 && x->req.headers.capacity() <= 256) free.push_back(std::move(x));
  }
};
thread_local exchange_pool exchanges;

// The call stack where a failure was caught, at most 64 KiB of text, one frame a line.
std::string stack_text() {
  void* frames[128];
  int n = ::backtrace(frames, 128);
  std::string text;
  char** names = ::backtrace_symbols(frames, n);
  for (int i = 0; names && i < n && text.size() < stack_text_limit; ++i) {
    text += names[i];
    text += '\n';
  }
  std::free(names);
  if (text.size() > stack_text_limit) text.resize(stack_text_limit);
  return text;
}

// Why reading a request ended the connection: a fixed answer, or the client went away.
struct refusal {
  fixed_answer answer = fixed_answer::none;
  bool gone = false;
};

// The task of one connection: its record, the request being served, and the loop.
class connection {
 public:
  connection(int fd, poller& p, handler& h) : c_(fd, p), h_(h) {}
  ~connection() {
    if (x_) exchanges.give(std::move(x_));
  }
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;
  asio::awaitable<void> run();
  conn& io() { return c_; }

 private:
  bool read_buffered_request();
  asio::awaitable<bool> read_request();
  asio::awaitable<refusal> read_head();
  refusal check();
  asio::awaitable<void> skip_crlf_after_post(std::size_t limit);
  asio::awaitable<void> refuse(refusal r);
  void set_up_exchange();
  asio::awaitable<bool> handle_expectations();
  bool is_options_star() const { return x_->req.method == "OPTIONS" && x_->req.target == "*"; }
  std::string run_handler();
  asio::awaitable<void> fail(std::string failure);
  asio::awaitable<void> serve_options();
  void start_background_watch();
  bool unread_body_left();
  asio::awaitable<void> drop_unread_body();
  asio::awaitable<void> finish_response();
  asio::awaitable<void> close_request_body();
  asio::awaitable<void> close_after_response();
  asio::awaitable<bool> wait_for_next_request();

  conn c_;
  handler& h_;
  std::unique_ptr<exchange> x_;
  bool after_post_ = false;
};

// Step by step, one request after another, until the connection closes.
asio::awaitable<void> connection::run() {
  c_.owner = &h_;
  // Each step that can be done without waiting is tried first as a plain call: the common
  // request waits only for its bytes and for the turn of its answer.
  for (;;) {
    bool ok = read_buffered_request();
    if (!ok) ok = co_await read_request();        // refused, or the client went away: closed
    if (ok && !x_->req.header("Expect").empty())
      ok = co_await handle_expectations();        // "Expect" other than 100-continue: 417, closed
    if (ok) {
      std::string failure;
      if (is_options_star()) co_await serve_options();
      else failure = run_handler();
      if (!failure.empty()) {
        co_await fail(std::move(failure));         // a failure escaped the handler: closed
        ok = false;
      }
    }
    if (!ok) co_return;
    if (unread_body_left()) co_await drop_unread_body();  // before the answer goes out
    co_await finish_response();
    if (!x_->resp.reuse()) {
      co_await close_after_response();
      co_return;
    }
    ok = co_await wait_for_next_request();
    if (!ok) co_return;
  }
}

// A whole head already read ahead on a kept connection, parsed and checked at once; false
// leaves everything to read_request (which parses the same bytes again).
bool connection::read_buffered_request() {
  read_buffer& in = c_.in;
  if (!in.held() || after_post_) return false;
  in.begin_request();
  if (!x_) x_ = exchanges.take();
  parse_result pr = parse_request(in.data(), in.unread(), x_->req);
  if (pr.status != parse_status::ok) return false;
  if (check().answer != fixed_answer::none) return false;
  in.consume(pr.consumed);
  in.keep_head();
  after_post_ = x_->req.method == "POST";
  set_up_exchange();
  return true;
}

// Reads the head and applies the server checks; a refusal is answered and closes.
asio::awaitable<bool> connection::read_request() {
  if (!c_.in.held()) {  // a fresh connection: no buffer until the first bytes are there
    auto [ec] = co_await c_.wait_readable();
    if (ec) co_return false;
  }
  if (!x_) x_ = exchanges.take();
  refusal r = co_await read_head();
  if (r.answer == fixed_answer::none && !r.gone) r = check();
  if (r.answer != fixed_answer::none || r.gone) {
    co_await refuse(r);
    co_return false;
  }
  after_post_ = x_->req.method == "POST";
  set_up_exchange();
  co_return true;
}

asio::awaitable<refusal> connection::read_head() {
  read_buffer& in = c_.in;
  in.begin_request();
  in.take();
  // The budget counts the bytes read from the socket for this request; what was read ahead
  // with the one before is not among them.
  const std::size_t limit = in.carried() + read_budget;
  if (after_post_) co_await skip_crlf_after_post(limit);
  head_scan scan;
  for (;;) {
    parse_result pr = parse_request(in.data(), in.unread(), x_->req, &scan);
    bool budget_used = in.request_bytes() >= limit;
    if (pr.status == parse_status::ok) {
      in.consume(pr.consumed);
      in.keep_head();
      co_return refusal{};
    }
    if (pr.status != parse_status::incomplete)
      co_return refusal{budget_used ? fixed_answer::header_too_large : answer_for(pr.status)};
    std::error_code ec = co_await c_.read_more(true, limit);
    if (!ec) continue;
    if (in.request_bytes() >= limit) co_return refusal{fixed_answer::header_too_large};
    if (ec != asio::error::eof || in.unread() == 0) co_return refusal{fixed_answer::none, true};
    co_return refusal{fixed_answer::bad_request};  // the input ended inside the head
  }
}

// After a POST, up to four CR or LF bytes in front of the next request line are dropped.
asio::awaitable<void> connection::skip_crlf_after_post(std::size_t limit) {
  read_buffer& in = c_.in;
  while (in.unread() < 4) {
    std::error_code ec = co_await c_.read_more(true, limit);
    if (ec) break;
  }
  std::string_view next = in.view().substr(0, 4);
  std::size_t n = 0;
  while (n < next.size() && (next[n] == '\r' || next[n] == '\n')) ++n;
  in.consume(n);
}

// The fixed answer straight to the socket, then the closing that answer takes.
asio::awaitable<void> connection::refuse(refusal r) {
  std::string_view bytes = fixed_answer_bytes(r.answer);
  if (!bytes.empty()) co_await c_.write_direct(bytes);
  if (r.answer == fixed_answer::header_too_large) co_await c_.half_close_and_wait();
  else co_await c_.close_at_once();
}

// The server checks; the preface gets what it carries (body length -1, the close flag).
refusal connection::check() {
  check_result r = check_request(x_->req);
  if (r.answer == fixed_answer::none && r.preface) mark_preface(x_->req);
  return refusal{r.answer};
}

void connection::set_up_exchange() {
  exchange& x = *x_;
  x.req.peer = c_.peer;
  x.cancel.reset();
  x.req.cancel = &x.cancel;
  x.body.reset(c_, x.req.content_length, x.req.chunked);
  x.req.body = &x.body;
  x.resp.start(x.req, c_.out());
}

// "Expect": 100-continue permits the interim answer; anything else gets 417 and closes.
asio::awaitable<bool> connection::handle_expectations() {
  exchange& x = *x_;
  std::string_view expect = x.req.header("Expect");
  if (expect.empty()) co_return true;
  if (has_token(expect, "100-continue")) {
    if (x.req.at_least(1, 1) && x.req.content_length != 0) x.body.permit_continue(x.resp);
    co_return true;
  }
  x.resp.header().set("Connection", "close");
  x.resp.write_header(417);
  x.resp.finish();
  x.cancel.raise();
  co_await c_.close_at_once();
  co_return false;
}

// Runs the handler: the text of a failure that escaped it, or nothing.
std::string connection::run_handler() {
  exchange& x = *x_;
  start_background_watch();
  std::string failure;
  try {
    h_.serve(x.resp, x.req);
  } catch (...) {
    failure = "http: panic serving " + c_.peer + ": " + error_text(std::current_exception()) + "\n" + stack_text();
  }
  return failure;
}

// A failure that escaped the handler is reported and closes the connection at once; the other
// connections go on being served.
asio::awaitable<void> connection::fail(std::string failure) {
  notice(failure);
  x_->cancel.raise();
  co_await c_.close_at_once();
}

// OPTIONS "*": Content-Length 0, the body read and dropped up to 4096 bytes.
asio::awaitable<void> connection::serve_options() {
  exchange& x = *x_;
  x.resp.header().set("Content-Length", "0");
  if (!x.body.done()) {
    drain_outcome d = co_await x.body.drain(options_body_limit + 1);
    if (d == drain_outcome::limit) x.resp.mark_too_large();
    else if (d == drain_outcome::failed) x.resp.set_close_after();
  }
  start_background_watch();
}

// The watch for the peer going away runs while the handler does, once the body is read.
void connection::start_background_watch() {
  if (x_->body.done()) x_->cancel.watch(c_.fd());
}

// Whether the handler left a body unread that must be dealt with before the answer.
bool connection::unread_body_left() {
  exchange& x = *x_;
  x.resp.set_continue_body_unread(x.body.wrapped_for_continue() && !x.body.done());
  return x.resp.unread_body_pending();
}

// A body the handler left unread is dropped (at most 262,145 bytes) or found too large.
asio::awaitable<void> connection::drop_unread_body() {
  exchange& x = *x_;
  using u = response::unread_body;
  body_reader& b = x.body;
  if (b.closed()) {
    x.resp.set_unread_body(b.done() ? u::drained : u::failed);
  } else if (!b.chunked() && b.remaining() >= unread_body_allowance) {
    x.resp.set_unread_body(u::too_large);
  } else {
    drain_outcome d = co_await b.drain(unread_body_allowance + 1);
    if (d == drain_outcome::ended) b.close();
    x.resp.set_unread_body(d == drain_outcome::limit ? u::too_large : d == drain_outcome::ended ? u::drained : u::failed);
  }
}

asio::awaitable<void> connection::finish_response() {
  exchange& x = *x_;
  x.resp.set_continue_body_unread(x.body.wrapped_for_continue() && !x.body.done());
  x.resp.finish();
  // With the next pipelined request already read ahead, its answer joins this one in a single
  // write; the write buffer goes out at the latest when the connection next waits on the client.
  bool batch = x.resp.reuse() && c_.in.unread() >= 4 && c_.pending_out() < pipeline_batch_limit;
  if (!batch) {
    // Let the other connections of this thread that are ready now run first, so that the
    // handler's held-back output (log lines) of all of them goes out in one write.
    auto [turn_ec] = co_await c_.wait_turn();
    (void)turn_ec;
    std::error_code ec;
    if (!c_.try_flush(ec)) ec = co_await c_.flush();
    if (ec) x.resp.set_write_failed();
  }
  x.cancel.stop_watching();
  if (!x.body.done() && !x.body.closed()) co_await close_request_body();
  x.cancel.raise();
}

// What is left of the request body after the answer: dropped up to 262,144 bytes, or left
// and counted as closed early.
asio::awaitable<void> connection::close_request_body() {
  exchange& x = *x_;
  body_reader& b = x.body;
  if (b.done() || b.closed()) co_return;
  bool early = false;
  if (!b.chunked() && x.resp.close_flag()) {
    // Not read: the connection closes after this answer in any case.
  } else if (!b.chunked() && b.remaining() > unread_body_allowance) {
    early = true;
  } else {
    drain_outcome d = co_await b.drain(unread_body_allowance);
    early = d == drain_outcome::limit;
    if (d == drain_outcome::failed) x.resp.set_close_after();
  }
  b.close();
  if (early && !b.wrapped_for_continue()) x.resp.set_unread_body(response::unread_body::closed_early);
}

asio::awaitable<void> connection::close_after_response() {
  if (x_->resp.half_close()) co_await c_.half_close_and_wait();
  else co_await c_.close_at_once();
}

// Idle: no time limit; waits for four bytes of the next request (read-ahead counts). An idle
// connection with nothing read ahead holds neither buffer nor request record.
asio::awaitable<bool> connection::wait_for_next_request() {
  read_buffer& in = c_.in;
  in.begin_request();
  while (in.unread() < 4) {
    if (in.unread() == 0) {
      if (c_.pending_out() != 0) co_await c_.flush_before_waiting();
      else c_.release_held_output();
      if (x_) exchanges.give(std::move(x_));
      c_.release_idle_buffers();
      auto [ec] = co_await c_.wait_readable();
      if (ec) co_return false;
    }
    std::error_code ec;
    if (c_.try_read_more(false, 0, ec)) {
      if (ec) co_return false;
      continue;
    }
    if (in.unread() == 0) continue;  // nothing came after all: idle again, without a buffer
    ec = co_await c_.read_more(false);  // the start of a request is here: wait for the rest
    if (ec) co_return false;
  }
  co_return true;
}

asio::awaitable<void> serve(std::unique_ptr<connection> c) {
  co_await c->run();
  c->io().close();
}

}  // namespace

int start_serving(asio::io_context& ctx, poller& p, int fd, std::string peer, handler& h) {
  auto c = std::make_unique<connection>(fd, p, h);
  if (int err = c->io().watch()) return err;  // the descriptor closes with the record
  c->io().peer = std::move(peer);
  asio::co_spawn(ctx, serve(std::move(c)), asio::detached);
  return 0;
}

}  // namespace server
