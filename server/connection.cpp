// The connection's steps: read a request; serve it; finish the answer; keep or close.
#include "server/connection.hpp"

#include <arpa/inet.h>
#include <execinfo.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "server/body.hpp"
#include "server/cancel.hpp"
#include "server/errors.hpp"
#include "server/fixed_answers.hpp"
#include "server/notice.hpp"
#include "server/parser.hpp"
#include "server/request.hpp"
#include "server/response.hpp"
#include "server/tokens.hpp"
#include "server/worker.hpp"

namespace server {

namespace {

constexpr std::size_t read_budget = 1048576 + 4096;
constexpr std::int64_t unread_body_allowance = 262144;
constexpr std::int64_t options_body_limit = 4096;
constexpr std::size_t stack_text_limit = 64 * 1024;
// Answers of pipelined requests held back for one write, at most this many bytes.
constexpr std::size_t pipeline_batch_limit = 64 * 1024;

}  // namespace

// The record of one request: what was read, the answer, the body, the cancellation signal,
// and how far reading the head got. Pooled per worker thread.
struct exchange {
  request req;
  response resp;
  body_reader body;
  cancel_signal cancel;
  head_scan scan;
  std::size_t limit = 0;   // the head's read budget, counted from the start of the request
  bool skip_crlf = false;  // after a POST: CR and LF in front of the request line still to drop
};

namespace {

// Request records kept for reuse; one that grew for an unusually large head is not kept.
thread_local free_list<exchange> exchanges(256);
void give_back(exchange* x) noexcept { exchanges.give(x, x->req.headers.capacity() <= 256); }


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

}  // namespace

connection::connection(worker& w, int fd, const sockaddr_storage& peer, socklen_t len) noexcept : w_(w), fd_(fd) {
  peer_len_ = static_cast<std::uint8_t>(peer_text(peer, len, peer_));
}

connection::~connection() {
  if (fd_ >= 0) ::close(fd_);
  if (x_) give_back(x_);
  if (out_) give_write_buffer(out_);
}

void shrink_request_records() noexcept { exchanges.shrink(16); }

// ---- the worker's side ----

void connection::on_events(std::uint32_t e) noexcept {
  bool in = (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
  bool out = (e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0;
  if (in) readable_ = true;
  if (e & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) peer_done_ = true;
  if (out) writable_ = true;
  if (out && blocked_) w_.queue_flush(*this);
  if (in && waits_read_ && !blocked_) run();
}

void connection::run() noexcept {
  if (blocked_ || at_ == step::closed || at_ == step::lingering) return;
  waits_read_ = waits_flush_ = false;
  for (;;) {
    go g;
    try {
      switch (at_) {
        case step::fresh: g = step_fresh(); break;
        case step::head: g = step_head(); break;
        case step::serve: g = step_serve(); break;
        case step::options_body: g = step_options_body(); break;
        case step::answer: g = step_answer(); break;
        case step::unread_body: g = step_unread_body(); break;
        case step::finish: g = step_finish(); break;
        case step::close_body: g = step_close_body(); break;
        case step::after: g = step_after(); break;
        case step::idle: g = step_idle(); break;
        case step::closing:
        case step::half_closing: g = step_close(); break;
        default: return;
      }
    } catch (...) {
      // Out of memory for this connection: it goes; the others are served on.
      close_now();
      return;
    }
    if (g == go::on) continue;
    if (g == go::flush) {
      if (sendable() == 0) continue;
      waits_flush_ = true;
    } else if (g == go::read) {
      waits_read_ = true;
    }
    break;
  }
  if (at_ == step::closed || at_ == step::lingering) return;
  if (waits_read_ && !watched_) {
    if (w_.watch(*this, false, false) != 0) {
      close_now();  // it could never be told when its client sends more
      return;
    }
    watched_ = true;
  }
  if (sendable() > 0) w_.queue_flush(*this);
  else if (at_ == step::idle) release_idle();
}

void connection::flush() noexcept {
  if (at_ == step::closed || !out_) return;
  const std::size_t end = sendable_end();
  while (out_sent_ < end && writable_) {
    ssize_t n = ::send(fd_, out_->data() + out_sent_, end - out_sent_, MSG_NOSIGNAL);
    if (n >= 0) {
      out_sent_ += static_cast<std::size_t>(n);
      continue;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) {
      close_now();  // the client has gone: nothing more can reach it
      return;
    }
    writable_ = false;
    if (!out_events_) {
      if (w_.watch(*this, watched_, true) != 0) {
        close_now();  // it could never be told when the socket takes bytes again
        return;
      }
      watched_ = out_events_ = true;
    }
  }
  if (out_sent_ < end) {
    blocked_ = true;
    return;
  }
  blocked_ = false;
  if (out_sent_ == out_->size()) {
    out_->clear();
    out_sent_ = 0;
    if (hold_from_ != npos) hold_from_ = 0;
  }
  if (at_ == step::closing || at_ == step::half_closing) {
    step_close();
    return;
  }
  if (waits_flush_ || (waits_read_ && readable_)) w_.queue_run(*this);
  else if (at_ == step::idle && waits_read_) release_idle();
}

void connection::linger_done() noexcept { close_now(); }

// ---- the steps ----

// A new connection: no buffer until its first bytes are there.
connection::go connection::step_fresh() {
  if (!readable_) return go::read;
  return begin_head();
}

connection::go connection::begin_head() {
  in_.begin_request();
  if (!x_) x_ = exchanges.take();
  exchange& x = *x_;
  x.scan = head_scan{};
  // The budget counts the bytes read from the socket for this request; what was read ahead
  // before it began is not among them.
  x.limit = in_.carried() + read_budget;
  x.skip_crlf = after_post_;
  at_ = step::head;
  return go::on;
}

// Reads the request line and the headers, and parses them as they come.
connection::go connection::step_head() {
  exchange& x = *x_;
  auto wait = [&] {
    if (in_.request_bytes() == 0) {
      // Nothing of a request yet (a fresh connection): it waits without buffer or record.
      give_back(x_);
      x_ = nullptr;
      in_.give_back();
      at_ = step::fresh;
    }
    return go::read;
  };
  if (x.skip_crlf) {
    // After a POST, up to four CR or LF bytes in front of the next request line are dropped.
    while (in_.unread() < 4) {
      got r = read_some(true, x.limit);
      if (r == got::would_block) return wait();
      if (r != got::bytes) break;
    }
    std::string_view next = in_.view().substr(0, 4);
    std::size_t n = 0;
    while (n < next.size() && (next[n] == '\r' || next[n] == '\n')) ++n;
    in_.consume(n);
    x.skip_crlf = false;
  }
  for (;;) {
    parse_result pr = parse_request(in_.data(), in_.unread(), x.req, &x.scan);
    bool budget_used = in_.request_bytes() >= x.limit;
    if (pr.status == parse_status::ok) {
      in_.consume(pr.consumed);
      in_.keep_head();
      at_ = step::serve;
      return go::on;
    }
    if (pr.status != parse_status::incomplete)
      return refuse(budget_used ? fixed_answer::header_too_large : answer_for(pr.status));
    got r = read_some(true, x.limit);
    if (r == got::bytes) continue;
    if (r == got::would_block) return wait();
    if (r == got::budget || in_.request_bytes() >= x.limit) return refuse(fixed_answer::header_too_large);
    if (r == got::error || in_.unread() == 0) return close_at_once();  // the client went away
    return refuse(fixed_answer::bad_request);         // the input ended inside the head
  }
}

// The server checks, the request set up, expectations, then the handler (or the server-wide
// OPTIONS answer).
connection::go connection::step_serve() {
  exchange& x = *x_;
  check_result chk = check_request(x.req);
  if (chk.answer != fixed_answer::none) return refuse(chk.answer);
  if (chk.preface) mark_preface(x.req);  // body length -1, the close flag
  after_post_ = x.req.method == "POST";
  x.req.peer = peer();
  x.cancel.reset();
  x.req.cancel = &x.cancel;
  x.body.reset(x.req.content_length, x.req.chunked);
  x.req.body = &x.body;
  x.resp.start(x.req, out());

  // "Expect": 100-continue permits the interim answer; anything else gets 417 and closes.
  if (std::string_view expect = x.req.header("Expect"); !expect.empty()) {
    if (has_token(expect, "100-continue")) {
      if (x.req.at_least(1, 1) && x.req.content_length != 0) {
        x.body.permit_continue();
        x.resp.set_can_send_100();
      }
    } else {
      x.resp.header().set("Connection", "close");
      x.resp.write_header(417);
      x.resp.finish();
      x.cancel.raise();
      return close_at_once();
    }
  }

  if (x.req.method == "OPTIONS" && x.req.target == "*") {
    x.resp.header().set("Content-Length", "0");
    if (!x.body.done()) {
      x.body.start_drain();
      at_ = step::options_body;
      return go::on;
    }
    start_background_watch();
    at_ = step::answer;
    return go::on;
  }

  start_background_watch();
  hold_from_ = out_->size();
  try {
    w_.serving().serve(x.resp, x.req);
  } catch (...) {
    return panic("http: panic serving " + std::string(peer()) + ": " + error_text(std::current_exception()) + "\n" +
                 stack_text());
  }
  at_ = step::answer;
  return go::on;
}

// OPTIONS "*": the body is read and dropped, up to 4096 bytes.
connection::go connection::step_options_body() {
  exchange& x = *x_;
  if (x.body.take_continue() && x.resp.take_can_send_100()) {
    out().append(answers::continue_interim);
    return go::flush;  // it goes out before the body is waited for
  }
  drain_outcome d;
  if (go g = drain_with_reads(options_body_limit + 1, d); g != go::on) return g;
  if (d == drain_outcome::limit) x.resp.mark_too_large();
  else if (d == drain_outcome::failed) x.resp.set_close_after();
  start_background_watch();
  at_ = step::answer;
  return go::on;
}

// The handler has returned: a body it left unread is dropped (at most 262,145 bytes) or found
// too large before the first byte of the answer goes out.
connection::go connection::step_answer() {
  exchange& x = *x_;
  x.resp.set_continue_body_unread(x.body.wrapped_for_continue() && !x.body.done());
  if (x.resp.unread_body_pending()) {
    using u = response::unread_body;
    body_reader& b = x.body;
    if (b.closed()) {
      x.resp.set_unread_body(b.done() ? u::drained : u::failed);
    } else if (!b.chunked() && b.remaining() >= unread_body_allowance) {
      x.resp.set_unread_body(u::too_large);
    } else {
      b.start_drain();
      at_ = step::unread_body;
      return go::on;
    }
  }
  at_ = step::finish;
  return go::on;
}

connection::go connection::step_unread_body() {
  exchange& x = *x_;
  drain_outcome d;
  if (go g = drain_with_reads(unread_body_allowance + 1, d); g != go::on) return g;
  using u = response::unread_body;
  if (d == drain_outcome::ended) x.body.close();
  x.resp.set_unread_body(d == drain_outcome::limit ? u::too_large : d == drain_outcome::ended ? u::drained : u::failed);
  at_ = step::finish;
  return go::on;
}

connection::go connection::step_finish() {
  exchange& x = *x_;
  x.resp.finish();
  hold_from_ = npos;
  x.cancel.stop_watching();
  if (!x.body.done() && !x.body.closed()) {
    x.body.start_drain();
    at_ = step::close_body;
  } else {
    at_ = step::after;
  }
  return go::on;
}

// What is left of the request body after the answer went out: dropped up to 262,144 bytes,
// or left and counted as closed early.
connection::go connection::step_close_body() {
  if (sendable() > 0) return go::flush;
  exchange& x = *x_;
  body_reader& b = x.body;
  bool early = false;
  if (!b.chunked() && x.resp.close_flag()) {
    // Not read: the connection closes after this answer in any case.
  } else if (!b.chunked() && b.remaining() > unread_body_allowance) {
    early = true;
  } else {
    drain_outcome d;
    if (go g = drain_with_reads(unread_body_allowance, d); g != go::on) return g;
    early = d == drain_outcome::limit;
    if (d == drain_outcome::failed) x.resp.set_close_after();
  }
  b.close();
  if (early && !b.wrapped_for_continue()) x.resp.set_unread_body(response::unread_body::closed_early);
  at_ = step::after;
  return go::on;
}

// Keep or close, by the reuse rules.
connection::go connection::step_after() {
  exchange& x = *x_;
  x.cancel.raise();
  if (!x.resp.reuse()) {
    at_ = x.resp.half_close() ? step::half_closing : step::closing;
    return go::on;
  }
  give_back(x_);
  x_ = nullptr;
  at_ = step::idle;
  // Answers of pipelined requests share one write, up to a limit.
  if (sendable() >= pipeline_batch_limit) return go::flush;
  return go::on;
}

// Idle: no time limit; waits for four bytes of the next request (read-ahead counts). An idle
// connection with nothing read ahead holds neither buffer nor request record.
connection::go connection::step_idle() {
  in_.begin_request();
  while (in_.unread() < 4) {
    if (input_ended_) return close_at_once();
    got r = readable_ ? read_some(false, 0) : got::would_block;
    if (r == got::would_block) {
      if (in_.unread() == 0) in_.give_back();
      return go::read;
    }
    if (r != got::bytes) return close_at_once();
  }
  return begin_head();
}

// The two ways of closing: at once (send what is buffered, close) and the half-close and wait
// (send, shut the sending side, 500 ms, close).
connection::go connection::step_close() {
  if (sendable() > 0) return go::flush;
  if (at_ == step::half_closing) {
    ::shutdown(fd_, SHUT_WR);
    at_ = step::lingering;
    try {
      w_.linger(*this);
    } catch (...) {
      close_now();
    }
    return go::stop;
  }
  close_now();
  return go::stop;
}

// ---- helpers of the steps ----

// The fixed answer goes out after the answers before it, then the closing that answer takes.
connection::go connection::refuse(fixed_answer a) {
  std::string_view bytes = fixed_answer_bytes(a);
  if (!bytes.empty()) out().append(bytes);
  at_ = a == fixed_answer::header_too_large ? step::half_closing : step::closing;
  return go::on;
}

connection::go connection::close_at_once() {
  at_ = step::closing;
  return go::on;
}

// A failure that escaped the handler is reported and closes the connection at once; what the
// answer had put into the write buffer goes out. The other connections go on being served.
connection::go connection::panic(std::string text) {
  notice(text);
  x_->cancel.raise();
  hold_from_ = npos;
  return close_at_once();
}

// Drops body bytes up to `limit`, reading the socket when the buffered ones are used up.
connection::go connection::drain_with_reads(std::int64_t limit, drain_outcome& outcome) {
  for (;;) {
    drain_outcome d = x_->body.drain(in_, limit);
    if (d != drain_outcome::need_input) {
      outcome = d;
      return go::on;
    }
    got r = read_some(false, 0);
    if (r == got::would_block) return go::read;
    if (r != got::bytes) x_->body.input_ended();
  }
}

// Reads once from the socket into the read buffer: at most `limit` bytes from the request start
// for a head (the read budget), else at most one buffer.
connection::got connection::read_some(bool head, std::size_t limit) {
  if (input_ended_) return got::end;
  read_buffer::span buf = in_.space(read_buffer::size, head, limit);
  if (buf.size == 0) return got::budget;
  if (!readable_) return got::would_block;
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data, buf.size, 0);
    if (n > 0) {
      in_.commit(static_cast<std::size_t>(n));
      // Less than asked for: the socket is drained, and only new bytes make it readable again
      // (unless the end of input is known to follow: it brings no new readiness).
      if (static_cast<std::size_t>(n) < buf.size && !peer_done_) readable_ = false;
      return got::bytes;
    }
    if (n == 0) {
      input_ended_ = true;
      return got::end;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      readable_ = false;
      return got::would_block;
    }
    input_ended_ = true;
    return got::error;
  }
}

// The watch for the peer going away runs while the handler does, once the body is read.
void connection::start_background_watch() noexcept {
  if (x_->body.done()) x_->cancel.watch(fd_);
}

std::string& connection::out() {
  if (!out_) {
    out_ = take_write_buffer();
    out_sent_ = 0;
  }
  return *out_;
}

std::size_t connection::sendable_end() const noexcept {
  return out_->size() < hold_from_ ? out_->size() : hold_from_;
}

std::size_t connection::sendable() const noexcept {
  if (!out_) return 0;
  std::size_t end = sendable_end();
  return end > out_sent_ ? end - out_sent_ : 0;
}

// An idle connection with nothing read ahead and nothing to send gives its buffers back.
void connection::release_idle() noexcept {
  if (out_ && out_sent_ == out_->size()) {
    give_write_buffer(out_);
    out_ = nullptr;
    out_sent_ = 0;
  }
  if (in_.unread() == 0) in_.give_back();
}

void connection::close_now() noexcept {
  if (at_ == step::closed) return;
  if (x_) x_->cancel.stop_watching();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  at_ = step::closed;
  blocked_ = false;
  w_.retire(*this);
}

// ---- the peer address ----

namespace {

// Writes the four bytes at `b` in dotted decimal, with a terminating NUL.
void dotted(const unsigned char* b, char* out) noexcept {
  for (int i = 0; i < 4; ++i) {
    if (i) *out++ = '.';
    unsigned v = b[i];
    if (v >= 100) *out++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *out++ = static_cast<char>('0' + v / 10 % 10);
    *out++ = static_cast<char>('0' + v % 10);
  }
  *out = '\0';
}

}  // namespace

std::size_t peer_text(const sockaddr_storage& peer, socklen_t len, char* out) noexcept {
  char host[INET6_ADDRSTRLEN + IF_NAMESIZE + 16] = "";
  unsigned port = 0;
  bool brackets = false;
  if (peer.ss_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 a;
    std::memcpy(&a, &peer, sizeof a);
    port = ntohs(a.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      dotted(&a.sin6_addr.s6_addr[12], host);
    } else {
      brackets = true;
      ::inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
      if (a.sin6_scope_id != 0) {
        // The zone: the interface's name for a link-local address, else its number.
        std::size_t at = std::strlen(host);
        host[at++] = '%';
        char name[IF_NAMESIZE];
        bool link_local = IN6_IS_ADDR_LINKLOCAL(&a.sin6_addr) || IN6_IS_ADDR_MC_LINKLOCAL(&a.sin6_addr);
        if (link_local && ::if_indextoname(a.sin6_scope_id, name)) {
          std::size_t n = strnlen(name, IF_NAMESIZE);
          std::memcpy(host + at, name, n);
          host[at + n] = '\0';
        } else {
          auto r = std::to_chars(host + at, host + sizeof host - 1, a.sin6_scope_id);
          *r.ptr = '\0';
        }
      }
    }
  } else if (peer.ss_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in a;
    std::memcpy(&a, &peer, sizeof a);
    port = ntohs(a.sin_port);
    dotted(reinterpret_cast<const unsigned char*>(&a.sin_addr), host);
  }
  std::size_t n = 0;
  auto put = [&](std::string_view s) {
    std::size_t k = s.size() < 62 - n ? s.size() : 62 - n;
    std::memcpy(out + n, s.data(), k);
    n += k;
  };
  if (brackets) put("[");
  put(host);
  if (brackets) put("]");
  put(":");
  char digits[8];
  auto r = std::to_chars(digits, digits + sizeof digits, port);
  put(std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)));
  return n;
}

}  // namespace server
