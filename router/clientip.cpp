/*
 * Works out a request's client address and holds the address parsing, formatting and range
 * matching this rests on. client_ip tries the platform header first, then a shortcut for plain
 * IPv4 peers, then the general path: split the peer, parse its host, and walk the forwarding
 * headers if that host is a trusted proxy. Every parsed address is 16 bytes with IPv4 in mapped
 * form, so the formatter and the range test both ask is_v4 before choosing 4 or 16 bytes. The
 * parsers report bad text through their return value, and client_ip then gives an empty view. Its
 * result may point into the request or the caller's scratch buffer, so both must outlive it.
 */
#include "router/clientip.hpp"

#include <algorithm>

#include "router/context.hpp"
#include "router/engine.hpp"
#include "server/parser.hpp"
#include "server/request.hpp"
#include "text/hex.hpp"
#include "text/space.hpp"

namespace router {

namespace {

// Reads exactly "a.b.c.d", each number 0-255 written without leading zeros.
bool parse_v4(std::string_view s, std::uint8_t* out) noexcept {
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
    std::size_t begin = i;
    unsigned value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      // Checked after each digit, so a long run of digits is refused before value can overflow.
      if (value > 255) return false;
      ++i;
    }
    std::size_t digits = i - begin;
    // Refuses an empty part and a leading zero: "0" passes, "01" does not. client_ip's shortcut
    // relies on this, since text accepted here is already canonical.
    if (digits == 0 || (digits > 1 && s[begin] == '0')) return false;
    out[part] = static_cast<std::uint8_t>(value);
  }
  return i == s.size();
}


// Reads hex groups separated by ":", at most one "::" standing for one or more zero groups, and
// an IPv4 address in place of the last two groups.
bool parse_v6(std::string_view s, std::array<std::uint8_t, 16>& out) noexcept {
  out.fill(0);
  int ellipsis = -1;  // byte position the "::" stands at
  int i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    // A leading "::" is taken off here because the loop expects each round to start with a hex
    // digit; "::" alone is the all-zero address.
    s.remove_prefix(2);
    if (s.empty()) return true;
  }
  while (i < 16) {
    std::size_t off = 0;
    unsigned acc = 0;
    while (off < s.size()) {
      int v = text::hex_value(s[off]);
      if (v < 0) break;
      acc = acc * 16 + static_cast<unsigned>(v);
      if (acc > 0xFFFF) return false;
      ++off;
    }
    if (off == 0) return false;
    if (off < s.size() && s[off] == '.') {
      // The digits before the dot were read as hex, but s has not moved, so parse_v4 reads the
      // whole tail afresh. Without a "::" the tail must fill bytes 12-15; with one it may sit
      // earlier and is moved into place below.
      if ((ellipsis < 0 && i != 12) || i + 4 > 16) return false;
      if (!parse_v4(s, out.data() + i)) return false;
      i += 4;
      s = {};
      break;
    }
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(acc >> 8);
    out[static_cast<std::size_t>(i) + 1] = static_cast<std::uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    // After a group only a colon with something behind it may follow, so "1:" is refused while
    // "1::" goes on to the ellipsis test.
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return false;
  if (i < 16) {
    if (ellipsis < 0) return false;
    int n = 16 - i;
    // Moves the bytes read after the "::" to the end, then zeroes the gap. For "1::2", i is 4,
    // ellipsis 2 and n 12: bytes 2-3 go to 14-15 and bytes 2-13 become 0. Going from the last byte
    // down keeps overlapping moves from overwriting bytes not yet copied.
    for (int j = i - 1; j >= ellipsis; --j) out[static_cast<std::size_t>(j + n)] = out[static_cast<std::size_t>(j)];
    for (int j = ellipsis; j < ellipsis + n; ++j) out[static_cast<std::size_t>(j)] = 0;
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one group
  }
  return true;
}

bool is_mapped(const std::uint8_t* b) noexcept {
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return false;
  return b[10] == 0xFF && b[11] == 0xFF;
}

std::size_t write_decimal(unsigned v, char* out) noexcept {
  // Digits come out lowest first and are reversed below. Four places are enough for the byte
  // values passed in; the do-while makes 0 print as "0".
  char tmp[4];
  std::size_t n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  for (std::size_t k = 0; k < n; ++k) out[k] = tmp[n - 1 - k];
  return n;
}

}  // namespace

bool ip_address::is_v4() const noexcept { return is_mapped(bytes.data()); }

std::optional<ip_address> parse_ip(std::string_view text) noexcept {
  ip_address a;
  if (text.find(':') == std::string_view::npos) {
    a.bytes[10] = a.bytes[11] = 0xFF;
    if (!parse_v4(text, a.bytes.data() + 12)) return std::nullopt;
    return a;
  }
  if (!parse_v6(text, a.bytes)) return std::nullopt;
  return a;
}

std::size_t canonical_ip(const ip_address& a, char* out) noexcept {
  std::size_t n = 0;
  if (a.is_v4()) {
    for (int k = 0; k < 4; ++k) {
      if (k) out[n++] = '.';
      n += write_decimal(a.v4()[k], out + n);
    }
    return n;
  }
  unsigned groups[8];
  for (int g = 0; g < 8; ++g) groups[g] = static_cast<unsigned>(a.bytes[2 * g] << 8 | a.bytes[2 * g + 1]);
  int best = -1, best_len = 0;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int start = g;
    while (g < 8 && groups[g] == 0) ++g;
    // The strict comparison keeps the earlier of two equal runs: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1.
    if (g - start >= 2 && g - start > best_len) {
      best = start;
      best_len = g - start;
    }
  }
  for (int g = 0; g < 8;) {
    if (g == best) {
      out[n++] = ':';
      out[n++] = ':';
      g += best_len;
      continue;
    }
    // No separator is added right after "::", which already ends in a colon.
    if (n > 0 && out[n - 1] != ':') out[n++] = ':';
    unsigned v = groups[g];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (v >> shift) & 15;
      if (d || started || shift == 0) {
        out[n++] = text::lower_hex[d];
        started = true;
      }
    }
    ++g;
  }
  return n;
}

std::string canonical_ip(const ip_address& a) {
  char buf[max_ip_text];
  return std::string(buf, canonical_ip(a, buf));
}

bool ip_range::contains(const ip_address& a) const noexcept {
  const std::uint8_t* net = network.data();
  std::size_t net_len = network_len;
  // A mapped network is compared as IPv4, with the last four mask bytes. "::/0" is not mapped, so
  // it stays 16 bytes long and contains no IPv4 address.
  if (net_len == 16 && is_mapped(net)) {
    net += 12;
    net_len = 4;
  }
  const std::uint8_t* m = mask.data();
  if (mask_len == 16) {
    if (net_len == 4) m += 12;
  } else if (mask_len != 4 || net_len != 4) {
    return false;
  }
  const std::uint8_t* addr = a.bytes.data();
  std::size_t addr_len = 16;
  if (a.is_v4()) {
    addr += 12;
    addr_len = 4;
  }
  if (addr_len != net_len) return false;
  for (std::size_t i = 0; i < net_len; ++i)
    if ((addr[i] ^ net[i]) & m[i]) return false;
  return true;
}

std::optional<ip_range> parse_ip_range(std::string_view text) noexcept {
  std::size_t slash = text.find('/');
  std::string_view addr_text = text.substr(0, slash);
  auto a = parse_ip(addr_text);
  if (!a) return std::nullopt;
  bool four = addr_text.find(':') == std::string_view::npos;
  unsigned bits = four ? 32 : 128;
  unsigned prefix = bits;
  if (slash != std::string_view::npos) {
    std::string_view p = text.substr(slash + 1);
    // At most three digits, so prefix cannot overflow; "/0" is accepted, "/08" is not.
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return std::nullopt;
    prefix = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return std::nullopt;
      prefix = prefix * 10 + static_cast<unsigned>(c - '0');
    }
    if (prefix > bits) return std::nullopt;
  }
  ip_range r;
  std::uint8_t len = four ? 4 : 16;
  r.network_len = r.mask_len = len;
  const std::uint8_t* src = four ? a->v4() : a->bytes.data();
  for (std::size_t i = 0; i < len; ++i) {
    unsigned have = std::min(8u, prefix > 8 * i ? prefix - 8 * static_cast<unsigned>(i) : 0u);
    r.mask[i] = static_cast<std::uint8_t>(0xFF00u >> have);
    r.network[i] = static_cast<std::uint8_t>(src[i] & r.mask[i]);
  }
  return r;
}

bool client_ip_settings::is_trusted(const ip_address& a) const noexcept {
  for (const ip_range& r : trusted_proxies)
    if (r.contains(a)) return true;
  return false;
}

void client_ip_settings::canonicalize_names() {
  server::canonicalize(trusted_platform.data(), trusted_platform.size());
  for (std::string& n : remote_ip_headers) server::canonicalize(n.data(), n.size());
}


forwarded forwarding_walk(std::string_view value, const client_ip_settings& s) noexcept {
  if (value.empty()) return {};
  std::size_t end = value.size();
  while (true) {
    // When the value starts with a comma, end can reach 0; end - 1 would then wrap and search the
    // whole value again. The empty item left there fails to parse and ends the walk.
    std::size_t comma = end == 0 ? std::string_view::npos : value.rfind(',', end - 1);
    std::size_t begin = comma == std::string_view::npos ? 0 : comma + 1;
    std::string_view item = text::trim_unicode_space(value.substr(begin, end - begin));
    auto ip = parse_ip(item);
    if (!ip) return {};
    if (comma == std::string_view::npos || !s.is_trusted(*ip)) return {item, true};
    end = comma;
  }
}

std::optional<std::string_view> split_host(std::string_view peer) noexcept {
  constexpr auto npos = std::string_view::npos;
  std::size_t colon = peer.rfind(':');
  if (colon == npos) return std::nullopt;
  std::string_view host;
  std::size_t open_from = 0, close_from = 0;
  if (!peer.empty() && peer[0] == '[') {
    std::size_t end = peer.find(']');
    // The last colon must directly follow the bracket, so "[::1]" without a port is refused.
    if (end == npos || end + 1 != colon) return std::nullopt;
    host = peer.substr(1, end - 1);
    open_from = 1;
    close_from = end + 1;
  } else {
    host = peer.substr(0, colon);
    // An unbracketed host with a colon of its own is ambiguous, as in "::1:80", and is refused.
    if (host.find(':') != npos) return std::nullopt;
  }
  if (peer.find('[', open_from) != npos) return std::nullopt;
  if (peer.find(']', close_from) != npos) return std::nullopt;
  return host;
}

std::string_view client_ip(const server::request& r, const client_ip_settings& s, ip_text_buffer& scratch) noexcept {
  if (!s.trusted_platform.empty()) {
    std::string_view v = r.header(s.trusted_platform);
    if (!v.empty()) return v;
  }
  // The common peer: "a.b.c.d:port", whose host is its own canonical text, with no proxy to
  // trust.
  if ((!s.forwarded_by_client_ip || s.trusted_proxies.empty()) && !r.peer.empty() && r.peer[0] >= '0' &&
      r.peer[0] <= '9') {
    std::size_t colon = 0;
    while (colon < r.peer.size() && r.peer[colon] != ':') ++colon;
    // An empty or non-numeric port only leaves the shortcut; the general path below still decides
    // such a peer.
    bool port_digits = colon + 1 < r.peer.size();
    for (std::size_t i = colon + 1; i < r.peer.size(); ++i)
      port_digits = port_digits && r.peer[i] >= '0' && r.peer[i] <= '9';
    std::uint8_t v4[4];
    if (port_digits && parse_v4(r.peer.substr(0, colon), v4)) return r.peer.substr(0, colon);
  }
  auto host = split_host(text::trim_unicode_space(r.peer));
  if (!host) return {};
  auto ip = parse_ip(*host);
  if (!ip) return {};
  if (s.forwarded_by_client_ip && s.is_trusted(*ip)) {
    for (const std::string& name : s.remote_ip_headers) {
      // An empty or spoiled header leaves found false, and the next name is tried; if none yields
      // an address, the peer's own is used.
      forwarded f = forwarding_walk(r.header(name), s);
      if (f.found) return f.address;
    }
  }
  return {scratch.text, canonical_ip(*ip, scratch.text)};
}

std::string_view client_ip(context& c, ip_text_buffer& scratch) noexcept {
  return client_ip(c.request(), c.owner().ip_settings(), scratch);
}

}  // namespace router
