#include "server/response.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <vector>

#include "server/date.hpp"
#include "server/notice.hpp"
#include "server/tokens.hpp"

namespace server {

std::string_view status_text(int code) noexcept {
  // The registered status codes with the phrases of RFC 9110 where it defines them.
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}


namespace {

bool starts_with_ci(std::string_view s, std::string_view prefix) noexcept {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// Bytes that never occur in text.
bool binary_byte(unsigned char c) noexcept {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

// A valid header name: not empty, token characters only (which are all below 127).
bool valid_header_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c >= 127 || !is_tchar(c)) return false;
  return true;
}

// Appends `v` with every CR and LF turned into a space and blanks trimmed from both ends.
void append_clean_value(std::string& o, std::string_view v) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  std::size_t from = o.size();
  o.append(v);
  for (std::size_t i = from; i < o.size(); ++i)
    if (o[i] == '\r' || o[i] == '\n') o[i] = ' ';
}

void append_line(std::string& o, std::string_view name, std::string_view value) {
  o.append(name);
  o.append(": ");
  o.append(value);
  o.append("\r\n");
}

// A handler's Content-Length: decimal digits with an optional sign, within 64 bits. False when
// it does not parse or is negative.
bool parse_with_optional_sign(std::string_view s, std::int64_t& out) noexcept {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    unsigned d = static_cast<unsigned>(c - '0');
    if (v > (static_cast<std::uint64_t>(INT64_MAX) - d) / 10) return false;
    v = v * 10 + d;
  }
  if (neg && v != 0) return false;
  out = static_cast<std::int64_t>(v);
  return true;
}

std::string_view base_name(std::string_view path) noexcept {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string_view detect_content_type(std::string_view body) noexcept {
  std::string_view p = body.substr(0, 512);
  std::size_t skip = 0;
  while (skip < p.size() && (p[skip] == ' ' || p[skip] == '\t' || p[skip] == '\r' || p[skip] == '\n' || p[skip] == '\f'))
    ++skip;
  std::string_view s = p.substr(skip);
  auto tag_end = [&](std::size_t n) { return s.size() > n && (s[n] == ' ' || s[n] == '>'); };
  if ((starts_with_ci(s, "<!DOCTYPE HTML") && tag_end(14)) || (starts_with_ci(s, "<html") && tag_end(5)) ||
      (starts_with_ci(s, "<head") && tag_end(5)) || (starts_with_ci(s, "<body") && tag_end(5)))
    return "text/html; charset=utf-8";
  if (s.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (p.starts_with("%PDF-")) return "application/pdf";
  if (p.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (p.starts_with("GIF87a") || p.starts_with("GIF89a")) return "image/gif";
  if (p.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (p.starts_with(std::string_view("\x1f\x8b\x08", 3))) return "application/x-gzip";
  if (p.starts_with(std::string_view("PK\x03\x04", 4))) return "application/zip";
  for (unsigned char c : p)
    if (binary_byte(c)) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

void response::start(request& req, std::string& out) {
  req_ = &req;
  out_ = &out;
  is_head_ = req.method == "HEAD";

  header_.clear();
  snapshot_.clear();
  has_snapshot_ = false;
  header_accessed_ = false;
  status_ = 0;
  status_set_ = false;
  declared_ = -1;
  written_ = 0;
  close_after_ = req.preface;  // the HTTP/2 connection preface closes after its answer
  body_limit_ = false;
  body_closed_early_ = false;
  continue_unread_ = false;
  handler_done_ = false;
  can_send_100_ = false;
  unread_ = unread_body::none;
  unread_check_ = false;
  body_.clear();
  if (body_.capacity() < body_buffer_size) body_.reserve(body_buffer_size);
  header_written_ = false;
  chunked_ = false;
  head_placed_ = false;
  unread_applied_ = false;
  head_at_ = 0;
  head_len_ = 0;
  n_removed_ = 0;
  x_date_ = false;
  x_length_ = -1;
  x_type_ = {};
  x_connection_ = {};
  x_coding_ = {};
}

// ---- the handler header map and its snapshot ----

void response::take_snapshot() {
  snapshot_.assign(header_);
  has_snapshot_ = true;
}

header_map& response::header() {
  header_accessed_ = true;
  if (status_set_ && !header_written_ && !has_snapshot_) take_snapshot();
  return header_;
}

bool response::removed(std::string_view name) const noexcept {
  for (int i = 0; i < n_removed_; ++i)
    if (removed_[i] == name) return true;
  return false;
}

// Takes `name` out of what is sent: deleted from the snapshot, or noted as left out of the
// live map, which itself stays as the handler left it.
void response::remove(std::string_view name) {
  if (has_snapshot_) {
    snapshot_.del(name);
    return;
  }
  if (!header_.has(name) || removed(name)) return;
  if (n_removed_ < static_cast<int>(std::size(removed_))) removed_[n_removed_++] = name;
}

std::string_view response::first(std::string_view name) const noexcept {
  if (!has_snapshot_ && removed(name)) return {};
  return effective().get(name);
}

bool response::has(std::string_view name) const noexcept {
  if (!has_snapshot_ && removed(name)) return false;
  return effective().has(name);
}

// ---- begin the response ----

void response::write_header(int code, std::source_location caller) {
  if (status_set_) {
    std::string text = "http: status " + std::to_string(code) + " ignored, status " + std::to_string(status_) +
                       " was already set; write_header called from ";
    text += caller.function_name();
    text += " (";
    text += base_name(caller.file_name());
    text += ':';
    text += std::to_string(caller.line());
    text += ')';
    notice(text);
    return;
  }
  if (code < 100 || code > 999) throw std::invalid_argument("http: invalid status code " + std::to_string(code));
  if (code >= 100 && code <= 199 && code != 101) {
    if (code == 100) can_send_100_ = false;
    write_interim(code);
    return;
  }
  status_ = code;
  status_set_ = true;
  if (header_accessed_ && !has_snapshot_) take_snapshot();
  check_content_length();
}

// A handler's own Content-Length becomes the declared length; one that is not a length is
// reported and never sent.
void response::check_content_length() {
  std::string_view v = header_.get("Content-Length");
  if (v.empty()) return;
  std::int64_t n = 0;
  if (parse_with_optional_sign(v, n)) {
    declared_ = n;
    return;
  }
  notice("http: invalid Content-Length of " + quote(v));
  header_.del("Content-Length");
  if (has_snapshot_) snapshot_.del("Content-Length");
}

void response::write_interim(int code) {
  std::string& o = *out_;
  write_status_line(o, code);
  write_lines(o, header_, true);
  o += "\r\n";
}

// ---- write body ----

write_result response::write(std::string_view data) {
  can_send_100_ = false;
  if (!status_set_) write_header(200);
  if (data.empty()) return {};
  if (!body_allowed(status_)) return {0, err_body_not_allowed};
  written_ += static_cast<std::int64_t>(data.size());
  if (declared_ >= 0 && written_ > declared_) return {0, err_content_length};
  std::size_t n = data.size();
  while (!data.empty()) {
    std::size_t room = body_buffer_size - body_.size();
    if (data.size() <= room) {
      body_.append(data);
      break;
    }
    if (body_.empty()) {
      frame(data);  // passed on whole, without a copy into the buffer
      break;
    }
    body_.append(data.substr(0, room));
    data.remove_prefix(room);
    frame(body_);
    body_.clear();
  }
  return {n, {}};
}

// ---- the framing writer ----

void response::frame(std::string_view piece) {
  if (!header_written_) {
    // The handler goes on after this: what it changes in the map from now on is not sent,
    // even when the header block is written again for the unread-body outcome.
    if (!has_snapshot_) take_snapshot();
    decide_header(piece);
    place_head();
  }
  emit(piece);
}

void response::emit(std::string_view piece) {
  if (is_head_) return;
  std::string& o = *out_;
  if (!chunked_) {
    o.append(piece);
    return;
  }
  if (piece.empty()) return;  // an empty chunk would end the body
  char hex[16];
  auto [end, ec] = std::to_chars(hex, hex + sizeof hex, piece.size(), 16);
  (void)ec;
  o.append(hex, end);
  o.append("\r\n");
  o.append(piece);
  o.append("\r\n");
}

// ---- the header decision ----

void response::decide_header(std::string_view p) {
  header_written_ = true;
  const request& r = *req_;
  const bool allowed = body_allowed(status_);
  const bool http11 = r.at_least(1, 1);

  std::string_view coding = first("Transfer-Encoding");
  const bool has_coding = !coding.empty();

  // Automatic length: a body that reached framing whole once the handler had returned.
  if (handler_done_ && !has_coding && allowed && !has("Content-Length") &&
      (!is_head_ || !p.empty())) {
    declared_ = static_cast<std::int64_t>(p.size());
    x_length_ = declared_;
  }

  if (req_->http10_keep_alive && !first("Content-Length").empty() && first("Connection") == "keep-alive")
    close_after_ = false;
  if (req_->http10_keep_alive && (is_head_ || declared_ >= 0 || !allowed)) {
    if (!has("Connection")) x_connection_ = "keep-alive";
  } else if (!http11 || req_->close_request) {
    close_after_ = true;
  }
  if (first("Connection") == "close") close_after_ = true;
  if (continue_unread_) close_after_ = true;

  // A request body left unread is dropped by the connection before the answer goes out; the
  // outcome is applied when the header block is placed.
  unread_check_ = r.content_length != 0 && !close_after_;

  if (allowed) {
    if (!has("Content-Type") && first("Content-Encoding").empty() && !has_coding && !p.empty())
      x_type_ = detect_content_type(p);
  } else if (status_ == 304) {
    remove("Content-Type");
    remove("Content-Length");
    remove("Transfer-Encoding");
  } else {
    remove("Content-Length");
    remove("Transfer-Encoding");
  }

  if (!has("Date")) {
    std::string_view now = http_date_now();
    now.copy(date_, sizeof date_);
    x_date_ = true;
  }

  if (declared_ >= 0 && has_coding && coding != "identity") {
    notice("http: handler set Transfer-Encoding " + quote(coding) + " together with a length of " +
           std::to_string(declared_) + "; the length is dropped");
    remove("Content-Length");
    declared_ = -1;
  }

  if (is_head_ || !allowed) {
    remove("Transfer-Encoding");
  } else if (declared_ >= 0) {
    remove("Transfer-Encoding");
  } else if (http11 && coding == "identity") {
    close_after_ = true;
    remove("Transfer-Encoding");
  } else if (http11) {
    chunked_ = true;
    x_coding_ = "chunked";
    if (coding == "chunked") remove("Transfer-Encoding");
  } else {
    close_after_ = true;
    remove("Transfer-Encoding");
  }
  if (chunked_) remove("Content-Length");
}

bool response::unread_body_pending() {
  settle();
  return unread_check_ && unread_ == unread_body::none;
}

void response::set_unread_body(unread_body u) noexcept {
  if (u == unread_body::closed_early) {
    body_closed_early_ = true;
    return;
  }
  unread_ = u;
}

// The end of the header decision: the unread-body outcome, the Connection header, then the
// header block. A block written while the handler ran (its body passed the buffer) is written
// again in its place when the unread-body outcome found later changes it; nothing has reached
// the socket by then.
void response::place_head() {
  bool changed = !head_placed_;
  if (unread_check_ && !unread_applied_ && (unread_ == unread_body::too_large || unread_ == unread_body::failed)) {
    unread_applied_ = true;
    changed = true;
    if (unread_ == unread_body::too_large) {
      mark_too_large();
      remove("Connection");
      x_connection_ = "close";
    } else {
      close_after_ = true;
    }
  }
  if (!changed) return;
  if (close_after_ && !has_token(first("Connection"), "close") && !switching_protocols()) {
    remove("Connection");
    if (req_->at_least(1, 1)) x_connection_ = "close";
  }
  std::string& o = *out_;
  if (!head_placed_) {
    // Nothing of this answer is in the output yet; what is there (answers of earlier requests
    // waiting to go out) may have been sent meanwhile, so the block goes at the end as it is now.
    head_at_ = o.size();
    write_head_block(o);
    head_len_ = o.size() - head_at_;
  } else {
    head_scratch_.clear();
    write_head_block(head_scratch_);
    o.replace(head_at_, head_len_, head_scratch_);
    head_len_ = head_scratch_.size();
  }
  head_placed_ = true;
}

// Status 101 with an Upgrade value and a Connection line naming "Upgrade".
bool response::switching_protocols() const noexcept {
  if (status_ != 101 || first("Upgrade").empty() || !has("Connection")) return false;
  const header_map::entry* e = effective().find("Connection");
  for (std::size_t i = 0; e && i < e->count; ++i)
    if (has_list_token(e->values[i], "Upgrade")) return true;
  return false;
}

// ---- the header block ----

void response::write_status_line(std::string& o, int code) const {
  o.append(req_->at_least(1, 1) ? "HTTP/1.1 " : "HTTP/1.0 ");
  // Codes are 100..999: always three digits.
  char digits[3] = {static_cast<char>('0' + code / 100), static_cast<char>('0' + code / 10 % 10),
                    static_cast<char>('0' + code % 10)};
  o.append(digits, 3);
  std::string_view text = status_text(code);
  if (!text.empty()) {
    o += ' ';
    o.append(text);
  } else {
    o.append(" status code ");
    o.append(digits, 3);
  }
  o.append("\r\n");
}

// The lines of `m` sorted by name, minus what was removed (for an interim answer: minus
// Content-Length and Transfer-Encoding); invalid names are skipped.
void response::write_lines(std::string& o, const header_map& m, bool interim) const {
  constexpr std::size_t on_stack = 64;
  const header_map::entry* stack[on_stack];
  std::vector<const header_map::entry*> heap;  // only for maps of more than 64 names
  const header_map::entry** list = stack;
  if (m.slot_count() > on_stack) {
    heap.resize(m.slot_count());
    list = heap.data();
  }
  std::size_t n = 0;
  const bool use_removed = &m == &header_ && !interim;
  for (std::size_t i = 0; i < m.slot_count(); ++i) {
    const header_map::entry& e = m.slots()[i];
    if (!e.live() || e.count == 0 || !valid_header_name(e.name)) continue;
    if (interim && (e.name == "Content-Length" || e.name == "Transfer-Encoding")) continue;
    if (use_removed && removed(e.name)) continue;
    list[n++] = &e;
  }
  std::sort(list, list + n, [](const header_map::entry* a, const header_map::entry* b) { return a->name < b->name; });
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < list[i]->count; ++j) {
      o.append(list[i]->name);
      o.append(": ");
      append_clean_value(o, list[i]->values[j]);
      o.append("\r\n");
    }
  }
}

void response::write_head_block(std::string& o) const {
  write_status_line(o, status_);
  write_lines(o, effective(), false);
  if (x_date_) append_line(o, "Date", std::string_view(date_, sizeof date_));
  if (x_length_ >= 0) {
    char digits[20];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, x_length_);
    (void)ec;
    append_line(o, "Content-Length", std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  if (!x_type_.empty()) append_line(o, "Content-Type", x_type_);
  if (!x_connection_.empty()) append_line(o, "Connection", x_connection_);
  if (!x_coding_.empty()) append_line(o, "Transfer-Encoding", x_coding_);
  o.append("\r\n");
}

// ---- finishing and reuse ----

// The handler has returned: the final status and the framing are settled.
void response::settle() {
  handler_done_ = true;
  if (!status_set_) write_header(200);
  if (!header_written_) decide_header(body_);
}

void response::finish() {
  settle();
  place_head();
  if (!body_.empty()) {
    emit(body_);
    body_.clear();
  }
  if (chunked_) out_->append("0\r\n\r\n");
}

void response::mark_too_large() {
  close_after_ = true;
  body_limit_ = true;
  if (!status_set_) header_.set("Connection", "close");
}

bool response::reuse() const noexcept {
  if (close_after_ || body_closed_early_) return false;
  if (!is_head_ && declared_ >= 0 && body_allowed(status_) && written_ != declared_) return false;
  return true;
}

}  // namespace server
