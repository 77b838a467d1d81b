#pragma once
// Drives a server::handler (usually a router engine) in memory: parses a raw request, serves
// it, finishes the response and returns the bytes that would go on the wire.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "server/handler.hpp"
#include "server/parser.hpp"

namespace wire {

struct exchange {
  std::string input;  // the raw request; the parsed request views it
  server::request req;
  server::response resp;
  std::string out;    // the answer's bytes
  server::parse_result parsed{server::parse_status::incomplete};
};

// Parses `raw` (a complete head), serves it with `h` and finishes the response.
inline std::unique_ptr<exchange> serve(server::handler& h, std::string_view raw, std::string_view peer = "127.0.0.1:40000") {
  auto x = std::make_unique<exchange>();
  x->input.assign(raw);
  x->parsed = server::parse_request(x->input.data(), x->input.size(), x->req);
  if (x->parsed.status != server::parse_status::ok) return x;
  if (server::check_request(x->req).preface) server::mark_preface(x->req);  // as the connection does
  x->req.peer = peer;
  x->resp.start(x->req, x->out);
  h.serve(x->resp, x->req);
  x->resp.finish();
  return x;
}

// A handler made of a function, for framing tests without the router.
template <class F>
struct fn_handler final : server::handler {
  explicit fn_handler(F f) : f_(std::move(f)) {}
  void serve(server::response& w, server::request& r) override { f_(w, r); }
  F f_;
};
template <class F>
fn_handler<F> make_handler(F f) {
  return fn_handler<F>(std::move(f));
}

// Captures what the process writes to standard output until finish() (at most a pipe's
// buffer: enough for notices and log lines).
class capture_stdout {
 public:
  capture_stdout() {
    fflush(stdout);
    saved_ = dup(1);
    if (pipe(fds_) != 0) std::abort();
    dup2(fds_[1], 1);
  }
  std::string finish() {
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    close(fds_[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    close(fds_[0]);
    return out;
  }

 private:
  int saved_ = -1;
  int fds_[2] = {-1, -1};
};

// Replaces the Date value with "<date>".
inline std::string mask_date(std::string s) {
  auto p = s.find("\r\nDate: ");
  if (p != std::string::npos && p + 8 + 29 <= s.size()) s.replace(p + 8, 29, "<date>");
  return s;
}

}  // namespace wire
