#pragma once
// The request head parser: a function over a byte range that either finds a complete request
// line and header block and fills a request, or says how it failed.
#include <cstddef>
#include <string_view>

#include "server/request.hpp"

namespace server {

enum class parse_status {
  ok,              // `consumed` bytes hold the head
  incomplete,      // no complete head yet
  bad_request,     // malformed: the 400 answer
  bad_coding,      // unsupported transfer coding: the 501 answer
};

struct parse_result {
  parse_status status;
  std::size_t consumed = 0;
};

// Parses the head at the start of [data, data+len). The buffer is modified in place (header
// names canonicalised, folded lines joined) and `req` views it.
parse_result parse_request(char* data, std::size_t len, request& req);

// Writes the canonical form of a header name in place: first letter and every letter after
// "-" upper case, others lower case. A name holding a blank is left as it is.
void canonicalize(char* name, std::size_t len) noexcept;

// Percent-decodes a path into `out`; false on an invalid escape.
bool unescape_path(std::string_view in, std::string& out);

}  // namespace server
