#pragma once
// The parsed request: what the server read from the request line and header block. The
// string_view fields view the connection's read buffer and stay valid until the response has
// been finished; the decoded texts (path, scheme, host) are held here.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace server {

class body_reader;
class cancel_signal;

// One header line as delivered: canonical name, value trimmed and unfolded.
struct header_field {
  std::string_view name;
  std::string_view value;
};

// The request target taken apart. Origin form fills path and query; absolute form also scheme
// and host, or scheme and opaque when no "/" follows the scheme; authority form (CONNECT) only
// host; "*" gives the path "*".
struct url {
  std::string scheme;          // lower-cased; empty unless the target is in absolute form
  std::string host;            // host with port, percent-decoded; absolute and authority form
  std::string path;            // percent-decoded
  std::string_view raw_path;   // the path as received
  std::string_view raw_query;  // after the first "?", not decoded
  bool has_query = false;      // the target held a "?"
  std::string_view opaque;     // absolute form with no "/" after the scheme: the rest, query excepted
};

struct request {
  std::string_view method;
  std::string_view target;  // exactly as in the request line
  url uri;
  std::string_view proto;
  int major = 1;
  int minor = 1;
  std::vector<header_field> headers;  // in the order received; Host is not among them
  std::string host;                   // the URL's host when the target names one, else host_header
  bool has_host = false;              // a Host line was present (its value may be empty)
  std::string_view host_header;       // the first Host value as received
  std::size_t header_lines = 0;       // lines in the header block, skipped and folded ones counted once
  std::int64_t content_length = 0;    // -1 unknown (chunked), 0 none, n bytes
  bool chunked = false;
  std::vector<std::string> trailers;  // announced trailer names, for a chunked body
  // The connection rules of the request, worked out where it is read (parser.hpp) and read by
  // the response. A list token is a comma-separated element of a Connection value (blanks
  // around it ignored); a token may also stand between blanks, commas or tabs (tokens.hpp).
  // The close flag: a version below 1.0; a "close" list token in any Connection line; 1.0
  // without a "keep-alive" list token in any; the HTTP/2 connection preface.
  bool close = false;
  bool close_request = false;      // the close flag, or the token "close" in the first Connection line
  bool http10_keep_alive = false;  // 1.0 with the token "keep-alive" in the first Connection line
  bool preface = false;            // "PRI * HTTP/2.0" without header lines (set by the server checks)
  std::string_view peer;              // "ip:port" or "[ip%zone]:port"
  body_reader* body = nullptr;
  cancel_signal* cancel = nullptr;   // raised when the request is finished or the client has gone

  // The first value of the header named `canonical` ("" when absent).
  std::string_view header(std::string_view canonical) const noexcept {
    for (const auto& h : headers)
      if (h.name == canonical) return h.value;
    return {};
  }
  bool has_header(std::string_view canonical) const noexcept {
    for (const auto& h : headers)
      if (h.name == canonical) return true;
    return false;
  }
  bool at_least(int maj, int min) const noexcept { return major > maj || (major == maj && minor >= min); }
};

}  // namespace server
