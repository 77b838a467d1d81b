// The listening socket.
#include "server/listener.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <stdexcept>

#include "server/errors.hpp"

namespace server {

namespace {

std::exception_ptr listen_error(const std::string& addr, std::exception_ptr cause) {
  return std::make_exception_ptr(net_op_error("listen", "tcp", addr, std::move(cause)));
}

std::exception_ptr address_error(std::string_view address, const std::string& why) {
  return listen_error("", std::make_exception_ptr(std::runtime_error("address " + std::string(address) + ": " + why)));
}

// Resolves the port text of the listen address: a decimal number 0-65535 (optional "+",
// leading zeros) or a service name known to the system.
std::exception_ptr resolve_port(std::string_view address, int& port) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return address_error(address, "missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view text = address.substr(colon + 1);
  if (host.find(':') != std::string_view::npos) return address_error(address, "too many colons in address");
  if (host.find('[') != std::string_view::npos || text.find('[') != std::string_view::npos)
    return address_error(address, "unexpected '[' in address");
  if (host.find(']') != std::string_view::npos || text.find(']') != std::string_view::npos)
    return address_error(address, "unexpected ']' in address");
  if (!host.empty())
    return listen_error("", std::make_exception_ptr(std::runtime_error("lookup " + std::string(host) +
                                                                          ": no such host")));
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  bool numeric = !digits.empty();
  for (char c : digits)
    if (c < '0' || c > '9') numeric = false;
  if (numeric) {
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    if (digits.size() > 5) return address_error(text, "invalid port");
    int v = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (v > 65535) return address_error(text, "invalid port");
    port = v;
    return nullptr;
  }
  std::string name(text);
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  if (!name.empty() && getservbyname_r(name.c_str(), "tcp", &entry, buf, sizeof buf, &found) == 0 && found) {
    port = ntohs(static_cast<uint16_t>(found->s_port));
    return nullptr;
  }
  return listen_error("", std::make_exception_ptr(std::runtime_error("lookup tcp/" + name + ": unknown port")));
}

int listen_backlog() {
  long v = 0;
  std::ifstream f("/proc/sys/net/core/somaxconn");
  if (!(f >> v) || v <= 0) v = 128;
  return static_cast<int>(v > 65535 ? 65535 : v);
}

// No delay, and keep-alive probes every 15 seconds. Set on the listening socket, they are
// inherited by every connection it accepts, which so needs no system call of its own for them.
void set_conn_options(int fd) {
  int one = 1, period = 15;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

// Opens and binds the dual-stack wildcard listener; on failure returns the error.
std::exception_ptr open_socket(int port, int& fd_out, bool& v6) {
  std::string addr = ":" + std::to_string(port);
  v6 = true;
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    v6 = false;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  if (fd < 0) return listen_error(addr, std::make_exception_ptr(syscall_error("socket", errno)));
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  set_conn_options(fd);
  int rc;
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc < 0) {
    int err = errno;
    ::close(fd);
    return listen_error(addr, std::make_exception_ptr(syscall_error("bind", err)));
  }
  fd_out = fd;
  return nullptr;
}


}  // namespace

std::exception_ptr open_listener(std::string_view address, listener& out) {
  int port = 0;
  if (auto err = resolve_port(address, port)) return err;
  int fd = -1;
  bool v6 = true;
  if (auto err = open_socket(port, fd, v6)) return err;
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  int bound_port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                               : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  out.fd = fd;
  out.port = port;
  out.local = (v6 ? "[::]:" : "0.0.0.0:") + std::to_string(bound_port);
  return nullptr;
}

std::exception_ptr start_listening(const listener& l) {
  if (::listen(l.fd, listen_backlog()) < 0)
    return listen_error(":" + std::to_string(l.port), std::make_exception_ptr(syscall_error("listen", errno)));
  return nullptr;
}

}  // namespace server
