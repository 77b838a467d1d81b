// The client address: reading IP addresses, their canonical text, ranges and the trust test,
// splitting the peer address and the forwarding walk.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "router/clientip.hpp"
#include "server/parser.hpp"
#include "server/request.hpp"
#include "text/space.hpp"

namespace {

using router::parse_ip;

// The canonical text of `text`, or "<none>" when it is no address.
std::string canon(std::string_view text) {
  auto a = parse_ip(text);
  return a ? router::canonical_ip(*a) : "<none>";
}

TEST(IpAddress, ReadsAndWritesCanonicalText) {
  struct tc {
    const char* in;
    const char* out;
  } cases[] = {
      // IPv4
      {"127.0.0.1", "127.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"192.168.1.20", "192.168.1.20"},
      {"256.0.0.1", "<none>"},
      {"01.2.3.4", "<none>"},
      {"1.2.3.00", "<none>"},
      {"203.0.113.07", "<none>"},
      {"1.2.3", "<none>"},
      {"1.2.3.4.5", "<none>"},
      {"1.2.3.", "<none>"},
      {".1.2.3", "<none>"},
      {"1..2.3", "<none>"},
      {"1.2.3.4 ", "<none>"},
      {" 1.2.3.4", "<none>"},
      {"1.2.3.-4", "<none>"},
      {"1.2.3.4x", "<none>"},
      {"1.2.3.4:80", "<none>"},
      {"", "<none>"},
      {"localhost", "<none>"},
      // IPv6
      {"::1", "::1"},
      {"::", "::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"1::", "1::"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // two equal runs: the first is compressed
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},        // the longer run wins
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays "0"
      {"2001:DB8::ABCD", "2001:db8::abcd"},
      {"2001:0db8:0000::0001", "2001:db8::1"},
      {"0000000000001::", "1::"},  // leading zeros in any number
      {"fe80::1:2:3:4", "fe80::1:2:3:4"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"10000::", "<none>"},  // above FFFF
      {"1:2:3:4:5:6:7", "<none>"},
      {"1:2:3:4:5:6:7:8:9", "<none>"},
      {"1:2:3:4::5:6:7:8", "<none>"},  // "::" must stand for a group
      {"1::2::3", "<none>"},
      {":::", "<none>"},
      {":1::", "<none>"},
      {"1:", "<none>"},
      {":1", "<none>"},
      {"1:::2", "<none>"},
      {"g::1", "<none>"},
      {"fe80::1%eth0", "<none>"},
      {"[::1]", "<none>"},
      {"::1 ", "<none>"},
      // IPv4 tails and IPv4-mapped addresses (written as IPv4)
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"::FFFF:127.0.0.1", "127.0.0.1"},
      {"0:0:0:0:0:ffff:10.1.2.3", "10.1.2.3"},
      {"::ffff:c000:201", "192.0.2.1"},
      {"::1.2.3.4", "::102:304"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"1:2:3:4:5:6:7:1.2.3.4", "<none>"},
      {"1:2:3:4:5::1.2.3.4", "1:2:3:4:5:0:102:304"},
      {"1:2:3:4:5:6::1.2.3.4", "<none>"},
      {"::ffff:1.2.3.04", "<none>"},
      {"::1.2.3.4:1", "<none>"},
      {"1.2.3.4::", "<none>"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.in);
    EXPECT_EQ(canon(t.in), t.out);
  }
}

TEST(IpAddress, MappedFormCountsAsIpv4) {
  EXPECT_TRUE(parse_ip("10.0.0.1")->is_v4());
  EXPECT_TRUE(parse_ip("::ffff:10.0.0.1")->is_v4());
  EXPECT_EQ(*parse_ip("::ffff:10.0.0.1"), *parse_ip("10.0.0.1"));
  EXPECT_FALSE(parse_ip("::10.0.0.1")->is_v4());
  EXPECT_FALSE(parse_ip("::1")->is_v4());
}

TEST(IpRange, TrustTestKeepsFamiliesApart) {
  struct tc {
    const char* range;
    const char* addr;
    bool in;
  } cases[] = {
      {"10.0.0.0/8", "10.0.0.1", true},
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "::ffff:10.1.1.1", true},
      {"10.1.2.3/8", "10.200.0.1", true},  // host bits of the network address play no part
      {"10.0.0.1", "10.0.0.1", true},      // a lone address is a range of itself
      {"10.0.0.1", "10.0.0.2", false},
      {"0.0.0.0/0", "203.0.113.7", true},
      {"0.0.0.0/0", "::1", false},  // an IPv4 range never holds an IPv6 address
      {"::/0", "2001:db8::1", true},
      {"::/0", "127.0.0.1", false},  // nor an IPv6 range an IPv4 address
      {"::/0", "::ffff:127.0.0.1", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"::1", "::1", true},
      {"::ffff:10.0.0.0/104", "10.9.9.9", true},  // a mapped network counts by its last 4 bytes
      {"::ffff:10.0.0.0/104", "11.0.0.1", false},
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fec0::1", false},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(std::string(t.range) + " " + t.addr);
    auto r = router::parse_ip_range(t.range);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->contains(*parse_ip(t.addr)), t.in);
  }
  for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/08", "10.0.0/8", "10.0.0.0/x", "/8"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(router::parse_ip_range(bad));
  }
}

TEST(IpRange, FourByteMaskWithSixteenByteNetworkHoldsNothing) {
  router::ip_range r;
  r.network_len = 16;  // 2001:db8:: with a 4-byte mask
  r.network[0] = 0x20;
  r.network[1] = 0x01;
  r.mask_len = 4;
  EXPECT_FALSE(r.contains(*parse_ip("2001:db8::1")));
  EXPECT_FALSE(r.contains(*parse_ip("32.1.13.184")));
}

TEST(PeerAddress, SplitsHostAndPort) {
  struct tc {
    const char* peer;
    std::optional<std::string_view> host;
  } cases[] = {
      {"127.0.0.1:5000", "127.0.0.1"},
      {"[::1]:5000", "::1"},
      {"[fe80::1%eth0]:5000", "fe80::1%eth0"},
      {"host:80", "host"},
      {"127.0.0.1:", "127.0.0.1"},  // the port is not examined
      {"127.0.0.1:x", "127.0.0.1"},
      {":80", ""},
      {"127.0.0.1", std::nullopt},
      {"::1:80", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1]x:80", std::nullopt},
      {"[::1:80", std::nullopt},
      {"[[::1]]:80", std::nullopt},
      {"[::1]]:80", std::nullopt},
      {"a[b:80", std::nullopt},
      {"a]b:80", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.peer);
    EXPECT_EQ(router::split_host(t.peer), t.host);
  }
}

TEST(PeerAddress, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(text::trim_unicode_space(" \t\r\n1.2.3.4\v\f "), "1.2.3.4");
  EXPECT_EQ(text::trim_unicode_space("\xC2\xA0\xE2\x80\x80" "a b\xE3\x80\x80\xC2\x85"), "a b");
  EXPECT_EQ(text::trim_unicode_space("\xC3\xA9"), "\xC3\xA9");  // not white space
  EXPECT_EQ(text::trim_unicode_space("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero width space is no space
  EXPECT_EQ(text::trim_unicode_space("   "), "");
}

// A request parsed from `head` with the given peer; the raw text is kept alive by the fixture.
struct parsed {
  std::string raw;
  server::request req;
  parsed(std::string head, std::string_view peer) : raw(std::move(head)) {
    auto res = server::parse_request(raw.data(), raw.size(), req);
    EXPECT_EQ(res.status, server::parse_status::ok);
    req.peer = peer;
  }
};

router::client_ip_settings trusting_ten() {
  router::client_ip_settings s;
  s.trusted_proxies.push_back(*router::parse_ip_range("10.0.0.0/8"));
  return s;
}

TEST(ForwardingWalk, TakesTheFirstUntrustedItemFromTheRight) {
  auto s = trusting_ten();
  struct tc {
    const char* value;
    const char* found;  // nullptr: nothing found
  } cases[] = {
      {"203.0.113.7, 10.0.0.2", "203.0.113.7"},
      {"198.51.100.9, 203.0.113.7, 10.0.0.2", "203.0.113.7"},
      {"10.0.0.3", "10.0.0.3"},  // the leftmost is taken even when trusted
      {"10.0.0.3, 10.0.0.2", "10.0.0.3"},
      {"203.0.113.7", "203.0.113.7"},
      {"unknown, 10.0.0.2", nullptr},
      {"203.0.113.7, bad", nullptr},
      {"203.0.113.7,", nullptr},  // the empty last item is no address
      {",203.0.113.7", "203.0.113.7"},  // found before the empty first item is reached
      {",10.0.0.2", nullptr},
      {"", nullptr},
      {" 2001:DB8::1 ", "2001:DB8::1"},  // trimmed, letter case kept
      {"::ffff:203.0.113.7,10.0.0.9", "::ffff:203.0.113.7"},  // written as received
      {"203.0.113.07", nullptr},
      {"203.0.113.7:80", nullptr},
      {"[2001:db8::1]", nullptr},
      {"fe80::1%eth0", nullptr},
      {"1.1.1.1,\t10.0.0.2\xC2\xA0", "1.1.1.1"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.value);
    auto f = router::forwarding_walk(t.value, s);
    EXPECT_EQ(f.found, t.found != nullptr);
    if (t.found) {
      EXPECT_EQ(f.address, t.found);
    }
  }
}

TEST(ClientAddress, ForwardingHeadersFromATrustedPeer) {
  auto s = trusting_ten();
  struct tc {
    const char* headers;
    const char* peer;
    const char* client;
  } cases[] = {
      {"X-Forwarded-For: 203.0.113.7, 10.0.0.2\r\n", "10.0.0.1:1234", "203.0.113.7"},
      {"x-forwarded-for: 203.0.113.7\r\n", "10.0.0.1:1234", "203.0.113.7"},
      {"X-Forwarded-For: unknown, 10.0.0.2\r\n", "10.0.0.1:1234", "10.0.0.1"},
      {"X-Forwarded-For: 203.0.113.7, bad\r\nX-Real-IP: 198.51.100.1\r\n", "10.0.0.1:1234", "198.51.100.1"},
      {"X-Forwarded-For: 203.0.113.7,\r\nX-Real-Ip: 198.51.100.1\r\n", "10.0.0.1:1234", "198.51.100.1"},
      {"X-Real-IP: 198.51.100.1\r\nX-Forwarded-For: 203.0.113.7\r\n", "10.0.0.1:1234", "203.0.113.7"},
      {"X-Forwarded-For:\r\nX-Real-IP: 198.51.100.1\r\n", "10.0.0.1:1234", "198.51.100.1"},
      // only the first line of a header counts
      {"X-Forwarded-For: bad\r\nX-Forwarded-For: 203.0.113.7\r\n", "10.0.0.1:1234", "10.0.0.1"},
      {"X-Forwarded-For: 203.0.113.7\r\nX-Forwarded-For: bad\r\n", "10.0.0.1:1234", "203.0.113.7"},
      // an untrusted peer's headers play no part
      {"X-Forwarded-For: 203.0.113.7\r\nX-Real-IP: 198.51.100.1\r\n", "192.0.2.5:1234", "192.0.2.5"},
      {"X-Forwarded-For: 203.0.113.7\r\n", "[::ffff:10.0.0.1]:1234", "203.0.113.7"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(std::string(t.headers) + t.peer);
    parsed p(std::string("GET / HTTP/1.1\r\nHost: h\r\n") + t.headers + "\r\n", t.peer);
    router::ip_text_buffer buf;
    EXPECT_EQ(router::client_ip(p.req, s, buf), t.client);
  }
}

TEST(ClientAddress, DefaultSettingsGiveThePeerWhateverTheHeadersSay) {
  router::client_ip_settings s;
  struct tc {
    const char* peer;
    const char* client;
  } cases[] = {
      {"127.0.0.1:5000", "127.0.0.1"},
      {"[::1]:5000", "::1"},
      {"[2001:db8:0:0:1:0:0:1]:443", "2001:db8::1:0:0:1"},
      {"[::ffff:192.0.2.1]:80", "192.0.2.1"},
      {" 127.0.0.1:5000\n", "127.0.0.1"},
      {"[fe80::1%eth0]:5000", ""},  // a zone makes no address
      {"127.0.0.1", ""},
      {"localhost:80", ""},
      {"", ""},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.peer);
    parsed p("GET / HTTP/1.1\r\nHost: h\r\nX-Forwarded-For: 203.0.113.7\r\nX-Real-IP: 198.51.100.1\r\n\r\n", t.peer);
    router::ip_text_buffer buf;
    EXPECT_EQ(router::client_ip(p.req, s, buf), t.client);
  }
}

TEST(ClientAddress, SwitchOffAndTrustedPlatform) {
  parsed p("GET / HTTP/1.1\r\nHost: h\r\nX-Forwarded-For: 203.0.113.7\r\nCf-Connecting-Ip: anything\r\n\r\n",
           "10.0.0.1:1");
  router::ip_text_buffer buf;
  auto s = trusting_ten();
  s.forwarded_by_client_ip = false;
  EXPECT_EQ(router::client_ip(p.req, s, buf), "10.0.0.1");
  s.trusted_platform = "CF-Connecting-IP";
  s.canonicalize_names();
  EXPECT_EQ(router::client_ip(p.req, s, buf), "anything");  // taken unchanged
  s.trusted_platform = "X-Absent";
  EXPECT_EQ(router::client_ip(p.req, s, buf), "10.0.0.1");
}

}  // namespace
