#pragma once
// The answers the server writes on its own when it refuses a request: complete byte strings,
// written straight to the socket in one write. Each names HTTP/1.1 whatever the request named.
#include <string_view>

namespace server {

enum class fixed_answer {
  none,                 // no refusal: the request goes on
  header_too_large,     // 431, the read budget was used up
  bad_request,          // 400, any other malformed request
  bad_coding,           // 501, unsupported transfer coding (the value is not echoed)
  missing_host,         // 400 status error
  malformed_host,       // 400 status error
  invalid_header_name,  // 400 status error
  bad_version,          // 505 status error
};

namespace answers {

#define PONG_FIXED_ANSWER(status, body) \
  "HTTP/1.1 " status "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" body
#define PONG_STATUS_ERROR(code_reason, text) PONG_FIXED_ANSWER(code_reason ": " text, code_reason ": " text)

inline constexpr std::string_view header_too_large =
    PONG_FIXED_ANSWER("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
inline constexpr std::string_view bad_request = PONG_FIXED_ANSWER("400 Bad Request", "400 Bad Request");
inline constexpr std::string_view bad_coding = PONG_FIXED_ANSWER("501 Not Implemented", "Unsupported transfer encoding");
inline constexpr std::string_view missing_host = PONG_STATUS_ERROR("400 Bad Request", "missing required Host header");
inline constexpr std::string_view malformed_host = PONG_STATUS_ERROR("400 Bad Request", "malformed Host header");
inline constexpr std::string_view invalid_header_name = PONG_STATUS_ERROR("400 Bad Request", "invalid header name");
inline constexpr std::string_view bad_version =
    PONG_STATUS_ERROR("505 HTTP Version Not Supported", "unsupported protocol version");

#undef PONG_STATUS_ERROR
#undef PONG_FIXED_ANSWER

static_assert(header_too_large.size() == 143);
static_assert(bad_request.size() == 103);
static_assert(bad_coding.size() == 121);
static_assert(missing_host.size() == 163);
static_assert(malformed_host.size() == 149);
static_assert(invalid_header_name.size() == 145);
static_assert(bad_version.size() == 193);

// The interim answer to "Expect: 100-continue"; it goes through the write buffer, not straight
// to the socket, but is kept here with the other answers the server makes by itself.
inline constexpr std::string_view continue_interim = "HTTP/1.1 100 Continue\r\n\r\n";
static_assert(continue_interim.size() == 25);

}  // namespace answers

// The bytes of `a` ("" for none).
constexpr std::string_view fixed_answer_bytes(fixed_answer a) noexcept {
  switch (a) {
    case fixed_answer::none: return {};
    case fixed_answer::header_too_large: return answers::header_too_large;
    case fixed_answer::bad_request: return answers::bad_request;
    case fixed_answer::bad_coding: return answers::bad_coding;
    case fixed_answer::missing_host: return answers::missing_host;
    case fixed_answer::malformed_host: return answers::malformed_host;
    case fixed_answer::invalid_header_name: return answers::invalid_header_name;
    case fixed_answer::bad_version: return answers::bad_version;
  }
  return {};
}

}  // namespace server
