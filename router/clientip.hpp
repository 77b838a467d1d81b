#pragma once
// The client address of a request: the peer's IP address in canonical text, or, when the peer
// is a trusted proxy, the address the forwarding headers name. Also the IP address reader, the
// canonical text and the trusted-proxy ranges it is built on.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server {
struct request;
}

namespace router {

class context;

// An IP address as 16 bytes; an IPv4 address is held in its IPv4-mapped form (::ffff:a.b.c.d)
// and counts as IPv4 in every test below.
struct ip_address {
  std::array<std::uint8_t, 16> bytes{};

  bool is_v4() const noexcept;
  // The last 4 bytes of an IPv4 address.
  const std::uint8_t* v4() const noexcept { return bytes.data() + 12; }
  friend bool operator==(const ip_address&, const ip_address&) = default;
};

// Reads `text` as an IPv4 address (four decimal numbers 0-255 without leading zeros) or an IPv6
// address (hex groups, one "::", an optional IPv4 tail). A zone, brackets, a port, white space
// or any other character make it no address.
std::optional<ip_address> parse_ip(std::string_view text) noexcept;

// Longest canonical text: eight groups of four digits and seven colons.
inline constexpr std::size_t max_ip_text = 39;

// Writes the canonical text of `a` to `out` (at least max_ip_text bytes) and returns its length:
// dotted decimal for IPv4 and IPv4-mapped, else lower-case groups without leading zeros and the
// first of the longest runs of two or more zero groups written "::".
std::size_t canonical_ip(const ip_address& a, char* out) noexcept;
std::string canonical_ip(const ip_address& a);

// A range of addresses: the network address and the mask, each 4 or 16 bytes long.
struct ip_range {
  std::array<std::uint8_t, 16> network{};
  std::uint8_t network_len = 16;
  std::array<std::uint8_t, 16> mask{};
  std::uint8_t mask_len = 16;

  // True when `a` and the network address, both brought to 4 bytes when IPv4 (mapped
  // included), have the same length and agree on every bit the mask sets.
  bool contains(const ip_address& a) const noexcept;
};

// Reads "address/prefix" or a lone address (a range of that one address). An address written in
// dotted decimal gives a 4-byte range (prefix 0-32), any other a 16-byte one (prefix 0-128). The
// network address keeps only the bits the mask sets.
std::optional<ip_range> parse_ip_range(std::string_view text) noexcept;

// The engine's settings for the client address; fixed before serving.
struct client_ip_settings {
  // A header whose value, when present and not empty, is the client address; empty for none.
  std::string trusted_platform;
  // Whether the forwarding headers are believed from a trusted proxy.
  bool forwarded_by_client_ip = true;
  // Header names in canonical form, tried in order.
  std::vector<std::string> remote_ip_headers{"X-Forwarded-For", "X-Real-Ip"};
  // Ranges tried in order; none by default, so no peer is a trusted proxy.
  std::vector<ip_range> trusted_proxies;

  // True when one of the trusted proxies contains `a`.
  bool is_trusted(const ip_address& a) const noexcept;
  // Writes header names in their canonical form (call after changing them).
  void canonicalize_names();
};

// Result of the forwarding walk.
struct forwarded {
  std::string_view address;  // the item as written, trimmed
  bool found = false;
};

// Walks one forwarding header value from the last item to the first: the first item that is not
// a trusted proxy, else the first item of the value; an item that is no address spoils it all.
forwarded forwarding_walk(std::string_view value, const client_ip_settings& s) noexcept;

// Peer address `peer` ("host:port", "[host]:port") split into its host; nullopt when it cannot
// be split. The port is not examined.
std::optional<std::string_view> split_host(std::string_view peer) noexcept;

// Room for a canonical address text the client address may point into.
struct ip_text_buffer {
  char text[max_ip_text + 1];
};

// The client address of `r` under `s`; empty when the peer address gives none. The result views
// `r` or `scratch`.
std::string_view client_ip(const server::request& r, const client_ip_settings& s, ip_text_buffer& scratch) noexcept;
// The same with the context's request and its engine's settings.
std::string_view client_ip(context& c, ip_text_buffer& scratch) noexcept;

}  // namespace router
