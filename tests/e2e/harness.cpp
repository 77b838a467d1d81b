/*
 * Runs a server binary as a child process and speaks raw HTTP bytes to it over loopback TCP. A
 * child is forked with its streams redirected, and one polling routine collects what it writes.
 * The waiting calls go through that routine, so output keeps draining while a test waits for text,
 * for a listening port or for the exit. On the network side, bytes read past the end of one answer
 * are kept and handed to the next read. Time limits are deadlines on a steady clock, and most
 * time-outs come back as a result for the test to judge rather than as an exception.
 */
#include "harness.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <new>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace e2e {

namespace {

using clock = std::chrono::steady_clock;

// Clamped at zero because poll() takes a negative time-out to mean wait for ever.
int remaining(clock::time_point deadline) {
  auto left = std::chrono::duration_cast<ms>(deadline - clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// Tries random ports from 20000 to 31999 until one can be bound. The seed mixes the process id
// with the clock, so test processes running side by side draw different sequences. The probe
// socket is closed before returning, so the port is not reserved and another process can still
// take it; the server constructor retries for that reason.
int free_port() {
  // Below the ephemeral range, so that no client socket of a parallel test holds it.
  static std::mt19937 rng(static_cast<unsigned>(::getpid()) ^
                          static_cast<unsigned>(clock::now().time_since_epoch().count()));
  for (;;) {
    int port = 20000 + static_cast<int>(rng() % 12000);
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    // With IPV6_V6ONLY off, the wildcard bind covers IPv4 as well, so a port in use on either
    // family is rejected.
    int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    if (ok) return port;
  }
}

// Joins two views of the kernel: the links in /proc/PID/fd give the inodes of the sockets the
// process holds, and the TCP tables give state and port for each inode.
std::vector<tcp_socket> tcp_sockets(int pid) {
  std::set<std::string> inodes;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      char target[256];
      ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      // The entries "." and ".." are not links, so readlink fails on them and they are skipped
      // here.
      if (n <= 0) continue;
      std::string t(target, static_cast<std::size_t>(n));
      // For "socket:[12345]", 14 characters long, this takes 14 - 9 = 5 characters from offset 8,
      // which is "12345".
      if (t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
    }
    closedir(d);
  }
  std::vector<tcp_socket> found;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    // The first line of each table holds the column titles.
    std::getline(f, line);
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      in >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      // Erasing while matching leaves in the set just the inodes that neither table lists. The
      // port is hexadecimal after the colon: "0100007F:1F90" gives 8080.
      if (inodes.erase(inode))
        found.push_back({state, std::stoi(local.substr(local.find(':') + 1), nullptr, 16)});
    }
  }
  for (std::size_t i = 0; i < inodes.size(); ++i) found.push_back({"", 0});  // held, no longer listed
  return found;
}

long resident_kib(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

long cpu_time_ms(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The second field is the program name in parentheses, which may itself hold spaces or a ')'.
  // Searching from the end finds the real closing one, and skipping two characters lands on field
  // 3, where the loop starts counting.
  std::size_t paren = all.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream in(all.substr(paren + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {  // fields 14 and 15: utime and stime, in ticks
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  // Ticks to milliseconds: at 100 ticks a second, 150 ticks give 1500.
  return (utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK);
}

std::string pong_binary() { return PONG_BINARY; }
std::string fixture_binary(const std::string& name) { return std::string(PONG_FIXTURE_DIR) + "/fixture_" + name; }

// Sets up the streams, then builds the whole environment and argument list before fork(). The
// child then makes only system calls and allocates nothing, which matters because another thread
// could hold the allocator's lock at the moment of the fork.
process::process(const std::string& binary, const spawn_options& opts) {
  int out[2], err[2];
  int master = -1, slave = -1;
  if (opts.stdout_pty) {
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
  } else if (opts.stdout_null) {
    out[0] = -1;
    out[1] = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (out[1] < 0) throw std::runtime_error("/dev/null");
  } else if (::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (opts.close_stdout && !opts.stdout_pty && !opts.stdout_null) {
    // The reader goes before the child exists, so its very first write meets a pipe without one.
    ::close(out[0]);
    // Marked as gone so that pump() skips it and the destructor does not close the number a second
    // time.
    out[0] = -1;
  }

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Applied in order on top of the inherited environment, so the last entry for a name wins.
  for (const auto& [k, v] : opts.env) {
    if (v) env[k] = *v;
    else env.erase(k);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // Pointers are taken only once env_strings is complete, since growing that vector would move the
  // strings and leave them dangling. The arguments below follow the same order.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_strings{binary};
  arg_strings.insert(arg_strings.end(), opts.args.begin(), opts.args.end());
  std::vector<char*> argv;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  // An ignored signal stays ignored across execve, so SIGPIPE is first put back to its default.
  // The copies made by dup2 do not inherit close-on-exec and so survive into the new program. If
  // execve fails, the child ends with status 127.
  if (pid_ == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    if (opts.stdout_pty) {
      ::setsid();
      ::dup2(slave, 1);
    } else {
      ::dup2(out[1], 1);
    }
    ::dup2(err[1], 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    // The child starts with its three streams only, whatever the test process holds.
    ::close_range(3, ~0U, 0);
    // Lowered only after the streams are in place, because a small limit could make the open and
    // dup2 calls above fail.
    if (opts.nofile) {
      rlimit rl{static_cast<rlim_t>(*opts.nofile), static_cast<rlim_t>(*opts.nofile)};
      ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    // Comes last, since the dup2 calls would otherwise open streams 1 and 2 again.
    for (int fd : opts.closed) ::close(fd);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  // The parent gives up its copies of the writing ends; while it held one, reading would never
  // report the end of the stream. out_fd_ becomes -1 when there is no output to read.
  if (opts.stdout_pty) {
    ::close(slave);
    out_fd_ = master;
  } else {
    ::close(out[1]);
    out_fd_ = out[0];
  }
  ::close(err[1]);
  err_fd_ = err[0];
}

// A child still running is killed and then waited for, so that it does not stay behind as a
// zombie.
process::~process() {
  if (!status_) {
    kill(SIGKILL);
    wait_exit(5000ms);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

// Waits once for either stream and reads at most 64 KiB from each that is ready. A caller that
// needs more has to call again.
void process::pump(ms timeout) {
  pollfd fds[2];
  int n = 0;
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  if (n == 0) {
    // With both streams closed there is nothing to poll; sleeping keeps the waiting loops from
    // spinning.
    std::this_thread::sleep_for(timeout);
    return;
  }
  if (::poll(fds, static_cast<nfds_t>(n), static_cast<int>(timeout.count())) <= 0) return;
  for (int i = 0; i < n; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[65536];
    ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
    std::string& dst = fds[i].fd == out_fd_ ? out_ : err_;
    if (r > 0) {
      dst.append(buf, static_cast<std::size_t>(r));
    } else {
      // Zero is the end of the stream, and a terminal reports an error once its other side is
      // closed. Both retire the descriptor, while the text read so far stays available.
      int& fd = fds[i].fd == out_fd_ ? out_fd_ : err_fd_;
      ::close(fd);
      fd = -1;
    }
  }
}

const std::string& process::out() {
  pump(0ms);
  return out_;
}

const std::string& process::err() {
  pump(0ms);
  return err_;
}

// Searches everything read since the start, so text that arrived earlier matches at once. Both
// streams are drained meanwhile, so a child busy writing to the other one does not stall.
bool process::wait_out(std::string_view needle, ms timeout) {
  auto deadline = clock::now() + timeout;
  while (out_.find(needle) == std::string::npos) {
    if (clock::now() >= deadline) return false;
    pump(ms(std::min(remaining(deadline), 50)));
  }
  return true;
}

bool process::wait_err(std::string_view needle, ms timeout) {
  auto deadline = clock::now() + timeout;
  while (err_.find(needle) == std::string::npos) {
    if (clock::now() >= deadline) return false;
    pump(ms(std::min(remaining(deadline), 50)));
  }
  return true;
}

std::optional<int> process::wait_exit(ms timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  auto deadline = clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A normal exit gives its own code; death by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Picks up output the child left in the pipes before it ended.
      pump(0ms);
      pump(0ms);
      return status_;
    }
    // Tested after waitpid, so a zero time-out still makes one check and returns without waiting.
    if (clock::now() >= deadline) return std::nullopt;
    pump(10ms);
  }
}

bool process::wait_listening(int port, ms timeout) {
  // The process itself must hold the listening socket: a port that another test's server took
  // meanwhile accepts connections too.
  auto deadline = clock::now() + timeout;
  while (clock::now() < deadline) {
    for (const tcp_socket& s : tcp_sockets(pid_))
      if (s.state == "0A" && s.local_port == port) return true;
    // A child that has ended will not listen any more, so the wait stops early.
    if (wait_exit(0ms)) return false;
    pump(10ms);
  }
  return false;
}

void process::kill(int sig) {
  // Once the child is reaped its process id may belong to another process, so nothing is sent
  // then.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

namespace {
spawn_options server_options(spawn_options o, std::string_view mode, int port, const env_list& more) {
  // The order sets precedence: these values override the base environment, and `more` overrides
  // them, for example to give another TERM.
  o.env.insert(o.env.end(), {{"PONG_MODE", std::string(mode)}, {"PORT", std::to_string(port)}, {"TERM", "dumb"}});
  o.env.insert(o.env.end(), more.begin(), more.end());
  return o;
}
}  // namespace

server::server(std::string_view mode, env_list more, std::string binary, spawn_options base)
    : port(free_port()), proc(binary, server_options(base, mode, port, more)) {
  // A port taken between the choice and the bind (by a parallel test) ends the process: retry.
  for (int attempt = 0; !proc.wait_listening(port); ++attempt) {
    // Only a child that has exited is replaced; one that runs without listening is an error at
    // once. Attempts 0 to 4 each start another, so at most six are launched.
    if (!proc.wait_exit(0ms) || attempt == 5) throw std::runtime_error("server did not start listening: " + proc.err());
    port = free_port();
    proc.~process();
    new (&proc) process(binary, server_options(base, mode, port, more));
  }
}

client::client(int port, bool v6) {
  if (v6) {
    fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    sa.sin6_addr = in6addr_loopback;
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("connect6");
  } else {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("connect");
  }
  // Turns off the delay that merges small writes, so each piece a test sends leaves promptly.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

client::~client() {
  if (fd_ >= 0) ::close(fd_);
}

// Loops because the kernel may accept only part of the data. MSG_NOSIGNAL turns a write to a
// closed connection into an error instead of a fatal signal; the rest is then dropped silently,
// and the test notices through what it reads.
void client::send(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void client::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

namespace {
// Reads what is available within the deadline into `dst`; returns false on close or error.
bool read_some(int fd, std::string& dst, clock::time_point deadline) {
  pollfd p{fd, POLLIN, 0};
  // A time-out also returns true, so the calling loops check the deadline themselves.
  if (::poll(&p, 1, remaining(deadline)) <= 0) return true;
  char buf[65536];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  dst.append(buf, static_cast<std::size_t>(n));
  return true;
}
}  // namespace

std::string client::read_all(ms timeout) {
  auto deadline = clock::now() + timeout;
  std::string out = std::move(pending_);
  pending_.clear();
  while (clock::now() < deadline)
    if (!read_some(fd_, out, deadline)) break;
  return out;
}

std::string client::read_n(std::size_t n, ms timeout) {
  auto deadline = clock::now() + timeout;
  std::string out = std::move(pending_);
  pending_.clear();
  while (out.size() < n && clock::now() < deadline)
    if (!read_some(fd_, out, deadline)) break;
  // Bytes beyond n belong to what follows: with 10 read and n = 4, the last 6 wait in pending_.
  if (out.size() > n) {
    pending_ = out.substr(n);
    out.resize(n);
  }
  return out;
}

// Reads up to the blank line, works out from the head where the response ends, and keeps any
// surplus for the next call. On time-out or close it returns what has arrived so far instead of
// throwing.
std::string client::read_response(ms timeout, bool head_only) {
  auto deadline = clock::now() + timeout;
  std::string buf = std::move(pending_);
  pending_.clear();
  std::size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (clock::now() >= deadline || !read_some(fd_, buf, deadline)) return buf;
  }
  head_end += 4;
  std::string head = buf.substr(0, head_end);
  std::size_t total = head_end;
  auto cl = head.find("\r\nContent-Length: ");
  bool chunked = head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos;
  // The order matters: an answer to HEAD may carry a Content-Length yet has no body, so that case
  // comes first and leaves total at the end of the head. Without either framing header, 1xx, 204
  // and 304 answers have no body, and others run until the connection closes.
  if (head_only) {
  } else if (cl != std::string::npos) {
    // 18 is the length of the searched text, line break included; stoul stops at the carriage
    // return after the number.
    total += std::stoul(head.substr(cl + 18));
    while (buf.size() < total && clock::now() < deadline)
      if (!read_some(fd_, buf, deadline)) break;
  } else if (chunked) {
    // Starting two bytes early lets the line break that ends the head serve as the one before "0",
    // so an empty chunked body is found too.
    while (buf.find("\r\n0\r\n\r\n", head_end - 2) == std::string::npos && clock::now() < deadline)
      if (!read_some(fd_, buf, deadline)) break;
    auto end = buf.find("\r\n0\r\n\r\n", head_end - 2);
    // The end mark is 7 bytes long: two for the first line break, one for the zero and four for
    // the last two breaks.
    if (end != std::string::npos) total = end + 7;
    else total = buf.size();
  } else if (head.rfind("HTTP/1.1 1", 0) != 0 && head.find(" 204 ") == std::string::npos &&
             head.find(" 304 ") == std::string::npos) {
    // Body ends when the connection closes.
    while (clock::now() < deadline)
      if (!read_some(fd_, buf, deadline)) break;
    total = buf.size();
  }
  // With pipelined requests the next answer may already be here.
  if (buf.size() > total) {
    pending_ = buf.substr(total);
    buf.resize(total);
  }
  return buf;
}

bool client::closed(ms timeout) {
  if (!pending_.empty()) return false;
  auto deadline = clock::now() + timeout;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, remaining(deadline)) <= 0) return false;
  char c;
  ssize_t n = ::recv(fd_, &c, 1, 0);
  if (n > 0) {
    // The byte was taken off the socket only to tell data from a close, so it is kept for the next
    // read.
    pending_.push_back(c);
    return false;
  }
  return true;
}

bool client::silent(ms wait) {
  if (!pending_.empty()) return false;
  pollfd p{fd_, POLLIN, 0};
  // A close also makes the socket readable, so only a full wait without any event counts as
  // silence.
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
}

namespace {
// True when d (29 bytes) has the IMF-fixdate shape "Sun, 06 Nov 1994 08:49:37 GMT".
bool imf_fixdate(std::string_view d) {
  static const std::string_view days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static const std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Checked first, because the fixed offsets below rely on it. Only the shape is tested:
  // "99:99:99" would pass as a time.
  if (d.size() != 29) return false;
  auto one_of = [](std::string_view v, const std::string_view* list, int n) {
    for (int i = 0; i < n; ++i)
      if (list[i] == v) return true;
    return false;
  };
  auto digits = [&](std::size_t at, std::size_t n) {
    for (std::size_t i = at; i < at + n; ++i)
      if (d[i] < '0' || d[i] > '9') return false;
    return true;
  };
  return one_of(d.substr(0, 3), days, 7) && d.substr(3, 2) == ", " && digits(5, 2) && d[7] == ' ' &&
         one_of(d.substr(8, 3), months, 12) && d[11] == ' ' && digits(12, 4) && d[16] == ' ' && digits(17, 2) &&
         d[19] == ':' && digits(20, 2) && d[22] == ':' && digits(23, 2) && d.substr(25) == " GMT";
}
}  // namespace

std::string mask_date(std::string s) {
  std::size_t at = 0;
  while ((at = s.find("\r\nDate: ", at)) != std::string::npos) {
    std::size_t v = at + 8;
    // 31 is the 29 bytes of the date plus its line break, which must follow directly and is left
    // in place.
    if (v + 31 <= s.size() && imf_fixdate(std::string_view(s).substr(v, 29)) && s.compare(v + 29, 2, "\r\n") == 0)
      s.replace(v, 29, "<date>");
    // Moves past this header whether or not it was replaced; otherwise a date of another shape
    // would be found again without end.
    at = v;
  }
  return s;
}

}  // namespace e2e
