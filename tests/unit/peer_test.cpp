// The peer address text the server gives every request, from the address accept reports.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "server/connection.hpp"

namespace {

// Builds socket addresses in memory and checks the text server::peer_text writes for them; no
// socket is opened. The v4 and v6 helpers fill a zeroed sockaddr_storage through the struct of
// their family and pass it to text_of with that struct's size as the length. text_of keeps just
// the returned count of characters, so the buffer needs no terminating zero.
std::string text_of(const sockaddr_storage& ss, socklen_t len) {
  char out[64];
  std::size_t n = server::peer_text(ss, len, out);
  return std::string(out, n);
}

std::string v4(const char* addr, unsigned port) {
  sockaddr_storage ss{};
  auto& a = reinterpret_cast<sockaddr_in&>(ss);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, addr, &a.sin_addr);
  return text_of(ss, sizeof a);
}

std::string v6(const char* addr, unsigned port, unsigned scope = 0) {
  sockaddr_storage ss{};
  auto& a = reinterpret_cast<sockaddr_in6&>(ss);
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  a.sin6_scope_id = scope;
  ::inet_pton(AF_INET6, addr, &a.sin6_addr);
  return text_of(ss, sizeof a);
}

TEST(PeerText, Ipv4AndIpv6Forms) {
  EXPECT_EQ(v4("127.0.0.1", 54321), "127.0.0.1:54321");
  EXPECT_EQ(v4("0.0.0.0", 0), "0.0.0.0:0");
  EXPECT_EQ(v4("10.0.100.9", 5), "10.0.100.9:5");
  EXPECT_EQ(v4("255.255.255.255", 65535), "255.255.255.255:65535");
  EXPECT_EQ(v6("::ffff:192.0.2.1", 443), "192.0.2.1:443");  // mapped: shown as IPv4
  EXPECT_EQ(v6("::1", 80), "[::1]:80");
  // Two runs of two zero groups tie in length; the first is shortened and the second written out.
  EXPECT_EQ(v6("2001:db8:0:0:1:0:0:1", 443), "[2001:db8::1:0:0:1]:443");
  EXPECT_EQ(v6("2001:db8::1", 1, 5), "[2001:db8::1%5]:1");  // a zone by number
  char lo[IF_NAMESIZE];
  // The name of interface 1 differs between systems, so it is asked for; without one the check is
  // skipped.
  if (::if_indextoname(1, lo)) {
    EXPECT_EQ(v6("fe80::1", 1, 1), "[fe80::1%" + std::string(lo) + "]:1");
  }
  sockaddr_storage other{};
  other.ss_family = AF_UNIX;
  EXPECT_EQ(text_of(other, sizeof other), ":0");
}

}  // namespace
