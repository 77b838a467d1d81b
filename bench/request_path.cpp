// The in-memory request path of one warm kept connection: parse a GET /ping head, run the
// service's engine (log line, recovery layer, JSON answer), frame the answer, and hand the held
// log lines to standard output every 16 requests, as a worker does once per round. Sockets and
// the kernel are left out, so what it times is the server's and the framework's own work.
//
//   request_path [REQUESTS]
//
// Prints the mean time per request over the run; standard output of the engine goes to
// /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "router/engine.hpp"
#include "router/mode.hpp"
#include "router/output.hpp"
#include "server/parser.hpp"

int main(int argc, char** argv) {
  long n = argc > 1 ? std::atol(argv[1]) : 2000000;
  router::set_mode(router::mode::release);
  auto pingHandler = [](router::context& c) { c.json(200, router::json::object{{"message", "pong"}}); };
  router::engine& e = router::default_engine();
  e.GET("/ping", {router::handler(pingHandler, "main.pingHandler")});
  router::hold_stdout();

  int saved = ::dup(1);
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  constexpr std::string_view head = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";
  std::vector<char> in(head.size());
  server::request req;
  server::response resp;
  std::string out;
  std::size_t bytes = 0;
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < n; ++i) {
    std::memcpy(in.data(), head.data(), head.size());  // the parser works in place
    server::parse_result pr = server::parse_request(in.data(), in.size(), req);
    if (pr.status != server::parse_status::ok || server::check_request(req).answer != server::fixed_answer::none)
      std::abort();
    req.peer = "127.0.0.1:40000";
    resp.start(req, out);
    e.serve(resp, req);
    resp.finish();
    bytes += out.size();
    out.clear();
    if ((i & 15) == 15) e.before_send();
  }
  e.before_send();
  auto stop = std::chrono::steady_clock::now();
  ::dup2(saved, 1);
  std::printf("request path: %.0f ns per request (%ld requests, %zu answer bytes each)\n",
              std::chrono::duration<double, std::nano>(stop - start).count() / static_cast<double>(n), n,
              bytes / static_cast<std::size_t>(n));
}
