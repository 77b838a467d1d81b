// Start-up: the mode, the notices of "debug" mode, the listen address from PORT, the
// serving-error line and the exit status.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace {

using namespace e2e;

// The first seven lines of the debug output, blank ones included. They do not depend on the port;
// port_lines adds the last two.
const std::string kHead =
    "[pong-debug] [WARNING] Creating an Engine instance with the Logger and Recovery middleware already "
    "attached.\n"
    "\n"
    "[pong-debug] [WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
    " - using env:\texport PONG_MODE=release\n"
    " - using code:\trouter::set_mode(router::mode::release)\n"
    "\n"
    "[pong-debug] GET    /ping                     --> main.pingHandler (3 handlers)\n";

// The value is repeated exactly as set, not as the number it stands for: "+8081" is shown as
// ":+8081".
std::string port_lines(const std::string& value) {
  return "[pong-debug] Environment variable PORT=\"" + value + "\"\n[pong-debug] Listening and serving HTTP on :" +
         value + "\n";
}

// The environment for one run, taken by value so that TERM can be added behind the test's own
// variables.
spawn_options with_env(env_list env) {
  spawn_options o;
  o.env = std::move(env);
  o.env.push_back({"TERM", "dumb"});
  return o;
}

// The TCP ports the process listens on.
std::set<int> listening_ports(int pid) {
  // A set, so that several listening sockets on one port count once.
  std::set<int> ports;
  for (const tcp_socket& s : tcp_sockets(pid))
    if (s.state == "0A") ports.insert(s.local_port);
  return ports;
}

// Holds a port so the service cannot bind it (dual-stack, like the service).
struct taken_port {
  explicit taken_port(int port) {
    // An IPv6 socket with V6ONLY switched off covers IPv4 too, so the service finds the port taken
    // in either family.
    fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    int zero = 0, one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    sa.sin6_addr = in6addr_any;
    // Listening matters as well as binding: on Linux two sockets with SO_REUSEADDR may share a
    // port as long as neither of them listens.
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 8) == 0;
  }
  ~taken_port() { ::close(fd); }
  int fd;
  // False when the port could not be bound or listened on. If another process already listens
  // there, the port is still taken.
  bool ok;
};

TEST(Startup, DebugModePrintsTheNineLines) {
  // No variable, an empty one and "debug" must all lead to the same mode and the same output.
  for (std::optional<std::string> mode : {std::optional<std::string>(), std::optional<std::string>(""),
                                          std::optional<std::string>("debug")}) {
    SCOPED_TRACE(mode ? "'" + *mode + "'" : "unset");
    int port = free_port();
    process p(pong_binary(), with_env({{"PONG_MODE", mode}, {"PORT", std::to_string(port)}}));
    ASSERT_TRUE(p.wait_listening(port));
    // The port may be open before the output has been read, so the last line is awaited before the
    // exact comparison.
    EXPECT_TRUE(p.wait_out("HTTP on :"));
    EXPECT_EQ(p.out(), kHead + port_lines(std::to_string(port)));
    EXPECT_EQ(p.err(), "");
  }
}

TEST(Startup, ReleaseAndTestAreSilent) {
  for (const char* mode : {"release", "test"}) {
    SCOPED_TRACE(mode);
    int port = free_port();
    process p(pong_binary(), with_env({{"PONG_MODE", mode}, {"PORT", std::to_string(port)}}));
    ASSERT_TRUE(p.wait_listening(port));
    EXPECT_EQ(p.out(), "");
    EXPECT_EQ(p.err(), "");
    // A taken port ends the process silently with status 0.
    process second(pong_binary(), with_env({{"PONG_MODE", mode}, {"PORT", std::to_string(port)}}));
    EXPECT_EQ(second.wait_exit(), 0);
    EXPECT_EQ(second.out(), "");
    EXPECT_EQ(second.err(), "");
  }
}

TEST(Startup, UnknownModeStopsWithStatus2) {
  // The mode must match exactly: other letter case, a leading blank and a trailing line feed are
  // all refused.
  for (const char* mode : {"Release", "DEBUG", " debug", "debug\n", "prod"}) {
    SCOPED_TRACE(mode);
    int port = free_port();
    process p(pong_binary(), with_env({{"PONG_MODE", mode}, {"PORT", std::to_string(port)}}));
    EXPECT_EQ(p.wait_exit(), 2);
    EXPECT_EQ(p.out(), "");
    // The value is printed unchanged, so "debug\n" breaks the message over two lines.
    EXPECT_EQ(p.err(), std::string("pong mode unknown: ") + mode + " (available mode: debug release test)\n");
    EXPECT_TRUE(listening_ports(p.pid()).empty());
  }
}

TEST(Startup, PortNumberForms) {
  int port = free_port();
  // A plus sign and leading zeros leave the number the same, so all three forms open the same
  // port. Each process goes out of scope before the next one needs it.
  for (std::string value : {std::to_string(port), "+" + std::to_string(port), "000" + std::to_string(port)}) {
    SCOPED_TRACE(value);
    process p(pong_binary(), with_env({{"PONG_MODE", "debug"}, {"PORT", value}}));
    ASSERT_TRUE(p.wait_listening(port));
    EXPECT_TRUE(p.wait_out("HTTP on :"));
    EXPECT_EQ(p.out(), kHead + port_lines(value));
  }
}

TEST(Startup, PortZeroLetsTheSystemChoose) {
  process p(pong_binary(), with_env({{"PONG_MODE", "debug"}, {"PORT", "0"}}));
  // The line repeats the 0 from PORT, so the port really chosen has to be looked up among the
  // sockets of the process.
  ASSERT_TRUE(p.wait_out("HTTP on :0\n"));
  std::set<int> ports;
  // The line can appear before the socket listens, so the lookup is repeated, up to 100 times at
  // 20 ms, about two seconds.
  for (int i = 0; i < 100 && ports.empty(); ++i) {
    ports = listening_ports(p.pid());
    usleep(20000);
  }
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_NE(*ports.begin(), 0);
  EXPECT_TRUE(p.wait_listening(*ports.begin()));
  EXPECT_EQ(p.out(), kHead + port_lines("0"));
}

TEST(Startup, UnsetPortUses8080) {
  // Holding 8080 shows both the default port and the exact serving-error text.
  taken_port hold(8080);
  // An empty PORT is treated like an unset one, with the same notice.
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    process p(pong_binary(), with_env({{"PONG_MODE", "debug"}, {"PORT", value}}));
    EXPECT_EQ(p.wait_exit(), 0);
    EXPECT_EQ(p.out(), kHead +
                           "[pong-debug] Environment variable PORT is undefined. Using port :8080 by default\n"
                           "[pong-debug] Listening and serving HTTP on :8080\n");
    EXPECT_EQ(p.err(), "[pong-debug] [ERROR] listen tcp :8080: bind: address already in use\n");
  }
}

TEST(Startup, TakenPortEndsServingWithStatus0) {
  int port = free_port();
  taken_port hold(port);
  ASSERT_TRUE(hold.ok);
  process p(pong_binary(), with_env({{"PONG_MODE", "debug"}, {"PORT", std::to_string(port)}}));
  // Failing to listen is not an error status: the reason is on standard error only, unlike an
  // unknown mode, which gives 2.
  EXPECT_EQ(p.wait_exit(), 0);
  EXPECT_EQ(p.out(), kHead + port_lines(std::to_string(port)));
  EXPECT_EQ(p.err(), "[pong-debug] [ERROR] listen tcp :" + std::to_string(port) + ": bind: address already in use\n");
}

TEST(Startup, InvalidPortValuesFailTheListen) {
  // The kind of error follows from the value. Text that is not a number, even " 8080" with its
  // blank, is looked up as a service name; 70000 is a number above 65535. Values with colons or
  // brackets fail earlier, as an address with ":" put in front: "[::1]" has too many colons, while
  // "[80]" has only that one and fails on the bracket. "%d%s" must come out unchanged, not be used
  // as a format.
  struct tc {
    std::string value;
    std::string error;
  } cases[] = {
      {"nosuchservice", "listen tcp: lookup tcp/nosuchservice: unknown port"},
      {" 8080", "listen tcp: lookup tcp/ 8080: unknown port"},
      {"8080 ", "listen tcp: lookup tcp/8080 : unknown port"},
      {"70000", "listen tcp: address 70000: invalid port"},
      {"127.0.0.1:8080", "listen tcp: address :127.0.0.1:8080: too many colons in address"},
      {"%d%s", "listen tcp: lookup tcp/%d%s: unknown port"},
      {"[::1]", "listen tcp: address :[::1]: too many colons in address"},
      {"[80]", "listen tcp: address :[80]: unexpected '[' in address"},
      {"80]", "listen tcp: address :80]: unexpected ']' in address"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.value);
    process p(pong_binary(), with_env({{"PONG_MODE", "debug"}, {"PORT", t.value}}));
    EXPECT_EQ(p.wait_exit(), 0);
    // The notices come before the attempt to listen, so they announce even a value that then
    // fails.
    EXPECT_EQ(p.out(), kHead + "[pong-debug] Environment variable PORT=\"" + t.value +
                           "\"\n[pong-debug] Listening and serving HTTP on :" + t.value + "\n");
    EXPECT_EQ(p.err(), "[pong-debug] [ERROR] " + t.error + "\n");
  }
}

TEST(Startup, ServiceNameFromTheSystemDatabase) {
  // "http" is port 80 in the service database; the port may be taken on this machine.
  process p(pong_binary(), with_env({{"PONG_MODE", "debug"}, {"PORT", "http"}}));
  ASSERT_TRUE(p.wait_out("HTTP on :http\n"));
  // An exit within 300 ms is taken to mean that port 80 was in use; otherwise the process must be
  // listening on it.
  if (p.wait_exit(300ms)) {
    // The error names the resolved number 80, while the notices keep the name "http".
    EXPECT_EQ(p.err(), "[pong-debug] [ERROR] listen tcp :80: bind: address already in use\n");
  } else {
    EXPECT_TRUE(listening_ports(p.pid()).count(80));
  }
  EXPECT_EQ(p.out(), kHead + port_lines("http"));
}

TEST(Startup, ClosedStandardOutputEndsTheProcessBySigpipe) {
  int port = free_port();
  // Debug mode is needed here, as the silent modes write nothing that could raise the signal.
  spawn_options o = with_env({{"PONG_MODE", "debug"}, {"PORT", std::to_string(port)}});
  o.close_stdout = true;
  process p(pong_binary(), o);
  // Death by a signal is reported as 128 plus its number, as shells do: 128 + 13 = 141.
  EXPECT_EQ(p.wait_exit(), 128 + SIGPIPE);
  EXPECT_TRUE(listening_ports(p.pid()).empty());
}

// Where the descriptor of a process points ("/dev/null", "socket:[...]", "pipe:[...]").
std::string fd_target(int pid, int fd) {
  char buf[256];
  std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Started without standard output or standard error, the service opens the missing stream on
// /dev/null before it makes a socket: log lines, notices and reports go nowhere, and never into
// a connection. Too few descriptors make accepting fail, with a notice on standard error.
TEST(Startup, ClosedStandardStreamsGoToDevNull) {
  const std::string get = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
  for (std::vector<int> closed : {std::vector<int>{1}, std::vector<int>{2}, std::vector<int>{1, 2}}) {
    SCOPED_TRACE("closed descriptors: " + std::to_string(closed.front()) + (closed.size() > 1 ? " and 2" : ""));
    int port = free_port();
    spawn_options o = with_env({{"PONG_MODE", "debug"}, {"PORT", std::to_string(port)}});
    o.closed = closed;
    o.nofile = 100;
    process p(pong_binary(), o);
    ASSERT_TRUE(p.wait_listening(port));
    for (int fd : closed) EXPECT_EQ(fd_target(p.pid(), fd), "/dev/null");

    client c(port);
    c.send(get + get);
    EXPECT_EQ(mask_date(c.read_response()), ping_answer);
    EXPECT_EQ(mask_date(c.read_response()), ping_answer);
    EXPECT_TRUE(c.silent(100ms));

    // Out of descriptors: the accept notices go to /dev/null, and serving goes on once some
    // are free again.
    std::vector<std::unique_ptr<client>> many;
    for (int i = 0; i < 150; ++i) many.push_back(std::make_unique<client>(port));
    std::this_thread::sleep_for(300ms);
    many.resize(5);
    client fresh(port);
    fresh.send(get);
    EXPECT_EQ(mask_date(fresh.read_response(5000ms)), ping_answer);
    c.send(get);
    EXPECT_EQ(mask_date(c.read_response()), ping_answer);
    EXPECT_FALSE(p.wait_exit(0ms));
  }
}

// Too few descriptors to set up the workers: one line on standard error and exit status 2 in
// every mode, never an abort.
TEST(Startup, TooFewDescriptorsToStartStopWithOneLine) {
#ifdef PONG_SANITIZED
  // The sanitizer runtime needs descriptors of its own to check memory; without any left it
  // reports faults that are not there.
  GTEST_SKIP() << "not under the sanitizers";
#endif
  for (const char* mode : {"release", "debug"}) {
    SCOPED_TRACE(mode);
    int port = free_port();
    spawn_options o = with_env({{"PONG_MODE", mode}, {"PORT", std::to_string(port)}});
    o.nofile = 4;  // the three streams and the listening socket
    process p(pong_binary(), o);
    EXPECT_EQ(p.wait_exit(), 2);
    std::string err = p.err();
    EXPECT_EQ(err.rfind("panic: start serving: ", 0), 0u) << err;
    EXPECT_NE(err.find("too many open files"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

TEST(Startup, ArgumentsChangeNothing) {
  int port = free_port();
  spawn_options o = with_env({{"PONG_MODE", "debug"}, {"PORT", std::to_string(port)}});
  // The port option asks for 1, yet the port from the environment is the one that must open.
  o.args = {"--port", "1", "-h"};
  process p(pong_binary(), o);
  ASSERT_TRUE(p.wait_listening(port));
  EXPECT_TRUE(p.wait_out("HTTP on :"));
  EXPECT_EQ(p.out(), kHead + port_lines(std::to_string(port)));
}

}  // namespace
