#pragma once
// End-to-end test helper: starts a server binary as a child process with a chosen environment,
// captures its standard output and standard error, and talks raw bytes to it over TCP.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// Environment changes for the child: a value sets the variable, nullopt removes it.
using env_list = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A port on loopback that was free a moment ago.
int free_port();

struct spawn_options {
  env_list env;
  bool stdout_pty = false;       // standard output on a pseudo-terminal instead of a pipe
  bool close_stdout = false;     // standard output a pipe whose reader has gone
  bool stdout_null = false;      // standard output on /dev/null: a long run's request log would
                                 // fill a pipe that nobody reads and stall the server
  std::vector<int> closed;       // descriptors the child starts without (1, 2: its output streams)
  std::vector<std::string> args;
  std::optional<long> nofile;    // RLIMIT_NOFILE for the child
};

class process {
 public:
  process(const std::string& binary, const spawn_options& opts);
  ~process();
  process(const process&) = delete;
  process& operator=(const process&) = delete;

  // Everything read so far from standard output / standard error.
  const std::string& out();
  const std::string& err();
  // Waits until the stream holds `needle`; false on time-out.
  bool wait_out(std::string_view needle, ms timeout = 5000ms);
  bool wait_err(std::string_view needle, ms timeout = 5000ms);
  // Waits for the process to end: its exit status, or 128 + signal; nullopt on time-out.
  std::optional<int> wait_exit(ms timeout = 5000ms);
  // Waits until the port accepts connections.
  bool wait_listening(int port, ms timeout = 5000ms);
  void kill(int sig = 9);
  int pid() const { return pid_; }

 private:
  void pump(ms timeout);
  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_, err_;
  std::optional<int> status_;
};

// A socket a process holds, read from /proc: its state as /proc/net/tcp gives it ("0A"
// listening, "01" established, "08" close-wait, ...) and its local port; state "" and port 0
// for a socket those tables no longer list (closed or reset, its descriptor still open).
struct tcp_socket {
  std::string state;
  int local_port;
};
std::vector<tcp_socket> tcp_sockets(int pid);

// The resident memory of a process, in KiB (VmRSS), and the processor time its threads have
// used so far (user and system), in milliseconds; -1 when it cannot be read.
long resident_kib(int pid);
long cpu_time_ms(int pid);

// The pong binary under test.
std::string pong_binary();
// A test server built from tests/fixtures/NAME.cpp.
std::string fixture_binary(const std::string& name);

// Starts `binary` on a free port with the given mode (and more environment), waits until it
// listens. The port is in `port`. `base` gives the other spawn options; its environment comes
// before the mode and the port.
struct server {
  explicit server(std::string_view mode, env_list more = {}, std::string binary = pong_binary(),
                  spawn_options base = {});
  int port;
  process proc;
};

class client {
 public:
  explicit client(int port, bool v6 = false);
  ~client();
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  void send(std::string_view data);
  // Shuts down the sending side.
  void shutdown_write();
  // Reads until the peer closes or the time-out passes.
  std::string read_all(ms timeout = 3000ms);
  // Reads exactly n bytes (fewer on close or time-out).
  std::string read_n(std::size_t n, ms timeout = 3000ms);
  // Reads one response: the head and a body framed by Content-Length or chunks (none for HEAD
  // when `head_only`).
  std::string read_response(ms timeout = 3000ms, bool head_only = false);
  // True when the peer closes within the time-out (no byte arrives first).
  bool closed(ms timeout = 3000ms);
  // True when nothing arrives and the connection stays open for the whole wait.
  bool silent(ms wait);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string pending_;
};

// The service's answers on HTTP/1.1, with the Date value masked as mask_date() does: GET /ping,
// and any request that finds no route.
inline const std::string ping_answer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nDate: <date>\r\nContent-Length: "
    "18\r\n\r\n{\"message\":\"pong\"}";
inline const std::string not_found_answer =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 18\r\n\r\n404 page not found";

// Replaces the value of every "Date: " line with "<date>" after checking it is 29 bytes of the
// IMF-fixdate shape; an unexpected shape is left as it is, so the comparison fails.
std::string mask_date(std::string s);

}  // namespace e2e
