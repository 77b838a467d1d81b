#pragma once
// The request head parser: a function over a byte range that either finds a complete request
// line and header block and fills a request, or says how it failed; and the server checks that
// a parsed request must pass before it is served.
#include <cstddef>
#include <string>
#include <string_view>

#include "server/fixed_answers.hpp"
#include "server/request.hpp"

namespace server {

enum class parse_status {
  ok,              // `consumed` bytes hold the head
  incomplete,      // no complete head yet, and no complete line seen so far is malformed
  bad_request,     // malformed: the 400 answer
  bad_coding,      // unsupported transfer coding: the 501 answer
};

struct parse_result {
  parse_status status;
  std::size_t consumed = 0;
};

// How far the parser got through a head that has not fully arrived: offsets from the start of
// the head, so they stay right when the bytes move. Start each request with a fresh one; pass
// the same one to every call on that request's growing buffer, and each byte is looked at a
// bounded number of times however the head arrives.
struct head_scan {
  std::size_t end_from = 0;    // the end search resumes here
  std::size_t line = 0;        // first line not yet checked (0: the request line)
  std::size_t headers = 0;     // start of the header block; 0 until the request line is checked
  std::size_t line_next = 0;   // start of the physical line of `line` still being looked for
  std::size_t lf_from = 0;     // the search for that line's LF resumes here
};

// Parses the head at the start of [data, data+len) and never reads past it. A failure is told
// as soon as a complete line fails, before the empty line has arrived; a line is complete once
// its LF and the first byte after it (which shows whether the next line continues it) are in.
// Once the head is complete the buffer is edited in place (names made canonical, folded lines
// joined, padded with blanks); the edits leave a head that parses the same, so calling again
// is harmless. `req` views the buffer. Without `scan`, each call starts from the front.
parse_result parse_request(char* data, std::size_t len, request& req, head_scan* scan = nullptr);

// The answer a parse failure gets (the 431 for a used-up read budget is the caller's).
constexpr fixed_answer answer_for(parse_status s) noexcept {
  return s == parse_status::bad_coding    ? fixed_answer::bad_coding
         : s == parse_status::bad_request ? fixed_answer::bad_request
                                          : fixed_answer::none;
}

struct check_result {
  fixed_answer answer = fixed_answer::none;  // none: the request is accepted
  bool preface = false;                      // the HTTP/2 connection preface ("PRI * HTTP/2.0")
};

// The server checks of a parsed request, in order: preface, version, Host, header names.
check_result check_request(const request& req) noexcept;

// Marks the request as the preface and gives it what it carries: body length -1 and the close
// flag.
void mark_preface(request& req) noexcept;

// Writes the canonical form of a header name in place: first letter and every letter after
// "-" upper case, others lower case. A name holding a blank is left as it is.
void canonicalize(char* name, std::size_t len) noexcept;

// Percent-decodes a path into `out`; false on an invalid escape.
bool unescape_path(std::string_view in, std::string& out);

}  // namespace server
