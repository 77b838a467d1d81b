// listen_and_serve: the listening socket, the workers, and the wait for the end of serving.
#include "server/server.hpp"

#include <sched.h>
#include <unistd.h>

#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "server/accept.hpp"
#include "server/errors.hpp"
#include "server/listener.hpp"
#include "server/worker.hpp"

namespace server {

namespace {

// One worker per processor this process may run on.
unsigned worker_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

// A failure of the set-up, in the lower-case form of the other system messages.
std::exception_ptr setup_failure(const std::exception& e) {
  std::string text = e.what();
  if (auto* se = dynamic_cast<const std::system_error*>(&e); se && se->code().category() == std::system_category()) {
    std::string msg = se->code().message();
    if (text.ends_with(msg)) text.replace(text.size() - msg.size(), msg.size(), errno_text(se->code().value()));
  }
  return std::make_exception_ptr(setup_error("start serving: " + text));
}

// What serves: the shared accept state and the workers. It lives as long as the process, and
// stays reachable from here: connections in progress are left to end with the process.
struct serving {
  std::unique_ptr<accept_state> shared;
  std::vector<std::unique_ptr<worker>> workers;
};
serving* g_serving = nullptr;

}  // namespace

std::exception_ptr listen_and_serve(std::string_view address, handler& h) {
  listener l;
  if (auto err = open_listener(address, l)) return err;

  auto* s = new serving;
  s->shared = std::make_unique<accept_state>(l.local);
  g_serving = s;
  // Every worker runs before the socket listens, so that the server is whole once a client
  // can connect.
  try {
    unsigned n = worker_count();
    for (unsigned i = 0; i < n; ++i) s->workers.push_back(std::make_unique<worker>(*s->shared, h, l.fd));
    for (auto& w : s->workers) s->shared->workers.push_back(w.get());
    for (auto& w : s->workers) w->start();
  } catch (const std::exception& e) {
    // Out of descriptors, memory or threads before a single connection could be served.
    ::close(l.fd);
    return setup_failure(e);
  }
  if (auto err = start_listening(l)) {
    ::close(l.fd);
    return err;
  }
  try {
    for (auto& w : s->workers) w->watch_listener();
  } catch (const std::exception& e) {
    return setup_failure(e);
  }
  return s->shared->wait_for_end();
}

}  // namespace server
