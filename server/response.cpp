#include "server/response.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "server/date.hpp"
#include "server/notice.hpp"
#include "server/tokens.hpp"
#include "text/bytes.hpp"

namespace server {

// Gives an empty view for a code not listed, such as 299; write_status_line() then makes up a
// phrase from the number.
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
  // Tab, LF, FF, CR and ESC (0x1b) are left out, and so are bytes from 0x80 up, so UTF-8 text is
  // not taken for binary.
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

// A header name that may be sent: not empty, token characters only.
bool valid_header_name(std::string_view name) noexcept {
  bool ok = !name.empty();
  for (unsigned char c : name) ok &= is_tchar(c);  // no branch per byte
  return ok;
}

// A header value without the spaces, tabs, CRs and LFs at its ends.
std::string_view trim_value(std::string_view v) noexcept {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  return v;
}

// False when `v` holds no CR and no LF; true when it may (it holds a byte below 14). Eight
// bytes at a time, the last eight overlapping the ones before.
bool may_hold_line_break(std::string_view v) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
  auto below_14 = [&](std::size_t at) {
    std::uint64_t w;
    std::memcpy(&w, v.data() + at, 8);
    return ((w - ones * 14) & ~w & highs) != 0;
  };
  if (v.size() < 8) {
    for (char c : v)
      if (c == '\r' || c == '\n') return true;
    return false;
  }
  for (std::size_t at = 0; at + 8 < v.size(); at += 8)
    if (below_14(at)) return true;
  return below_14(v.size() - 8);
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

std::size_t decimal_width(std::uint64_t v) noexcept {
  std::size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// Writes into memory sized beforehand.
struct cursor {
  char* p;
  void put(std::string_view s) noexcept {
    text::copy_bytes(p, s.data(), s.size());
    p += s.size();
  }
  void put_decimal(std::uint64_t v, std::size_t width) noexcept {
    p += width;
    for (char* d = p; width > 0; --width, v /= 10) *--d = static_cast<char>('0' + v % 10);
  }
  void put_line(std::string_view name, std::string_view value) noexcept {
    put(name);
    put(": ");
    put(value);
    put("\r\n");
  }
};

}  // namespace

std::string_view detect_content_type(std::string_view body) noexcept {
  std::string_view p = body.substr(0, 512);
  std::size_t skip = 0;
  while (skip < p.size() &&
         (p[skip] == ' ' || p[skip] == '\t' || p[skip] == '\r' || p[skip] == '\n' || p[skip] == '\f'))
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

// ---- a new request ----

void response::start(request& req, std::string& out) {
  req_ = &req;
  out_ = &out;
  header_.copy_before_change(nullptr);
  header_.clear();
  status_ = 0;
  declared_ = -1;
  written_ = 0;
  body_.clear();
  if (body_.capacity() < body_buffer_size) body_.reserve(body_buffer_size);
  can_send_100_ = false;
  continue_unread_ = false;
  framing_ = framing::undecided;
  close_ = req.preface;  // the HTTP/2 connection preface closes after its answer
  body_limit_ = false;
  closed_early_ = false;
  drop_body_ = false;
  added_.date = false;
  added_.content_length = -1;
  added_.content_type = {};
  added_.connection = {};
  added_.transfer_encoding = {};
  head_at_ = npos;
  head_len_ = 0;
}

// ---- the header map that is sent ----

// Once the final status is set, the live map as long as it has not changed since, else the
// copy it made of itself before the change.
const header_map& response::sent() const noexcept {
  return status_ != 0 && !header_.copy_pending() ? snapshot_ : header_;
}

// Makes the copy now: the handler goes on after its header block is written, and what it
// changes in the map from then on is not sent, even when the block is written again.
void response::keep_snapshot() {
  if (!header_.copy_pending()) return;
  snapshot_.assign(header_);
  header_.copy_before_change(nullptr);
}

// ---- begin the response ----

void response::write_header(int code, std::source_location caller) {
  if (status_ != 0) {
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
  if (code <= 199 && code != 101) {
    // An interim answer: at once, with the live map's lines but the framing ones.
    if (code == 100) can_send_100_ = false;
    append_block(*out_, code, header_, true);
    return;
  }
  status_ = code;
  find_known(header_);
  check_content_length();
  header_.copy_before_change(&snapshot_);
}

// A handler's own Content-Length becomes the declared length; one that is not a length is
// reported and never sent.
void response::check_content_length() {
  std::string_view v = first_value(content_length);
  if (v.empty()) return;
  std::int64_t n = 0;
  if (parse_with_optional_sign(v, n)) {
    declared_ = n;
    return;
  }
  notice("http: invalid Content-Length of " + quote(v));
  header_.del("Content-Length");
  known_.at[content_length] = nullptr;
}

// ---- write body ----

write_result response::write(std::string_view data) {
  can_send_100_ = false;
  if (status_ == 0) write_header(200);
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

// A piece of body while the handler runs: the first one decides the framing and writes the
// header block.
void response::frame(std::string_view piece) {
  if (framing_ == framing::undecided) {
    keep_snapshot();
    decide(piece, false);
    place_head();
  }
  emit(piece);
}

void response::emit(std::string_view piece) {
  std::string& o = *out_;
  switch (framing_) {
    case framing::undecided:
    case framing::none:
      return;
    case framing::identity:
      o.append(piece);
      return;
    case framing::chunked: {
      if (piece.empty()) return;  // an empty chunk would end the body
      char hex[16];
      char* end = hex + sizeof hex;
      char* p = end;
      for (std::size_t n = piece.size(); n > 0; n >>= 4) *--p = "0123456789abcdef"[n & 15];
      o.append(p, end);
      o.append("\r\n");
      o.append(piece);
      o.append("\r\n");
      return;
    }
  }
}

// ---- the header decision ----

// The handler has returned: the final status and the framing are settled.
void response::settle() {
  if (status_ == 0) write_header(200);
  if (framing_ == framing::undecided) decide(body_, true);
}

void response::find_known(const header_map& m) noexcept {
  known_ = {};
  for (std::size_t i = 0; i < m.slot_count(); ++i) {
    const header_map::entry& e = m.slots()[i];
    if (!e.live()) continue;
    // The names differ in length, so the length picks the one to compare with.
    auto is = [&](known k, std::string_view name) {
      if (std::memcmp(e.name.data(), name.data(), name.size()) == 0) known_.at[k] = &e;
    };
    switch (e.name.size()) {
      case 4: is(date, "Date"); break;
      case 7: is(upgrade, "Upgrade"); break;
      case 10: is(connection, "Connection"); break;
      case 12: is(content_type, "Content-Type"); break;
      case 14: is(content_length, "Content-Length"); break;
      case 16: is(content_encoding, "Content-Encoding"); break;
      case 17: is(transfer_encoding, "Transfer-Encoding"); break;
      default: break;
    }
  }
}

const header_map::entry* response::entry_of(known k) const noexcept {
  return (known_.removed >> k) & 1u ? nullptr : known_.at[k];
}

std::string_view response::first_value(known k) const noexcept {
  const header_map::entry* e = entry_of(k);
  return e ? e->first() : std::string_view();
}

// Decides the extra headers, the framing and whether the connection closes, with `p` as the
// first piece of the body.
void response::decide(std::string_view p, bool handler_returned) {
  const request& r = *req_;
  const bool head = r.method == "HEAD";
  const bool allowed = body_allowed(status_);
  const bool http11 = r.at_least(1, 1);
  if (&sent() != &header_) find_known(sent());  // the map changed after the status: its copy

  const std::string_view coding = first_value(transfer_encoding);
  const bool has_coding = !coding.empty();

  // The length of a body that reached framing whole once the handler had returned.
  if (handler_returned && !has_coding && allowed && !entry_of(content_length) && (!head || !p.empty())) {
    declared_ = static_cast<std::int64_t>(p.size());
    added_.content_length = declared_;
  }

  // Keep or close.
  const std::string_view own_connection = first_value(connection);
  if (r.http10_keep_alive && !first_value(content_length).empty() && own_connection == "keep-alive") close_ = false;
  if (r.http10_keep_alive && (head || declared_ >= 0 || !allowed)) {
    if (!entry_of(connection)) added_.connection = "keep-alive";
  } else if (!http11 || r.close_request) {
    close_ = true;
  }
  if (own_connection == "close") close_ = true;
  if (continue_unread_) close_ = true;
  // A request body left unread is dropped by the connection before the answer goes out.
  drop_body_ = r.content_length != 0 && !close_;

  // The content type, and what a bodiless status leaves out.
  if (allowed) {
    if (!entry_of(content_type) && first_value(content_encoding).empty() && !has_coding && !p.empty())
      added_.content_type = detect_content_type(p);
  } else {
    if (status_ == 304) remove(content_type);
    remove(content_length);
    remove(transfer_encoding);
  }

  if (!entry_of(date)) {
    std::memcpy(added_.date_text, http_date_now().data(), sizeof added_.date_text);
    added_.date = true;
  }

  if (declared_ >= 0 && has_coding && coding != "identity") {
    notice("http: handler set Transfer-Encoding " + quote(coding) + " together with a length of " +
           std::to_string(declared_) + "; the length is dropped");
    remove(content_length);
    declared_ = -1;
  }

  // The body's framing: the first rule that fits.
  if (head || !allowed) {
    framing_ = framing::none;
    remove(transfer_encoding);
  } else if (declared_ >= 0) {
    framing_ = framing::identity;
    remove(transfer_encoding);
  } else if (http11 && coding != "identity") {
    framing_ = framing::chunked;
    added_.transfer_encoding = "chunked";
    if (coding == "chunked") remove(transfer_encoding);
    remove(content_length);
  } else {
    framing_ = framing::identity;  // up to the end of the connection
    close_ = true;
    remove(transfer_encoding);
  }
}

// Status 101 with an Upgrade value and a Connection line naming "Upgrade".
bool response::switching_protocols() const noexcept {
  if (status_ != 101 || first_value(upgrade).empty()) return false;
  const header_map::entry* e = entry_of(connection);
  for (std::size_t i = 0; e && i < e->count; ++i)
    if (has_list_token(e->values[i], "Upgrade")) return true;
  return false;
}

// ---- the unread request body ----

bool response::unread_body_pending() {
  settle();
  return drop_body_;
}

void response::set_unread_body(unread_body u) {
  if (u == unread_body::closed_early) {
    closed_early_ = true;
    return;
  }
  if (!drop_body_) return;  // nothing was to be dropped
  drop_body_ = false;
  if (u == unread_body::too_large) {
    mark_too_large();
    remove(connection);
    added_.connection = "close";
  } else if (u == unread_body::failed) {
    close_ = true;
  } else {
    return;
  }
  if (head_at_ != npos) place_head();  // written while the handler ran: again, with the outcome
}

void response::mark_too_large() {
  close_ = true;
  body_limit_ = true;
  if (status_ == 0) header_.set("Connection", "close");
}

// ---- the header block ----

// The Connection header of a closing answer, then the block: at the end of the output, or in
// place of the one written before.
void response::place_head() {
  if (close_ && !has_token(first_value(connection), "close") && !switching_protocols()) {
    remove(connection);
    if (req_->at_least(1, 1)) added_.connection = "close";
  }
  std::string& o = *out_;
  const std::size_t at = o.size();
  append_block(o, status_, sent(), false);
  const std::size_t len = o.size() - at;
  if (head_at_ != npos) {
    // [old block][body so far][new block] becomes [new block][body so far].
    std::rotate(o.begin() + static_cast<std::ptrdiff_t>(head_at_), o.begin() + static_cast<std::ptrdiff_t>(at),
                o.end());
    o.erase(head_at_ + len, head_len_);
  } else {
    head_at_ = at;
  }
  head_len_ = len;
}

// The status line with `code`, the lines of `m` sorted by name, the extra headers and the empty
// line. Names that may not be sent are skipped; values lose the blanks at their ends and have
// every CR and LF turned into a space. An interim answer leaves out Content-Length and
// Transfer-Encoding and has no extra headers; a final one leaves out what the decision removed.
void response::append_block(std::string& o, int code, const header_map& m, bool interim) const {
  constexpr std::size_t on_stack = 64;
  const header_map::entry* stack[on_stack];
  std::unique_ptr<const header_map::entry*[]> heap;  // only for maps of more than 64 names
  const header_map::entry** lines = stack;
  if (m.slot_count() > on_stack) {
    heap.reset(new const header_map::entry*[m.slot_count()]);
    lines = heap.get();
  }

  const std::string_view version = req_->at_least(1, 1) ? "HTTP/1.1 " : "HTTP/1.0 ";
  const std::string_view phrase = status_text(code);
  const char digits[3] = {static_cast<char>('0' + code / 100), static_cast<char>('0' + code / 10 % 10),
                          static_cast<char>('0' + code % 10)};
  const std::string_view code_digits(digits, 3);
  // Room for the block, counting the values before trimming.
  std::size_t size = version.size() + 3 + (phrase.empty() ? 13 + 3 : 1 + phrase.size()) + 2 + 2;

  std::size_t n = 0;
  for (std::size_t i = 0; i < m.slot_count(); ++i) {
    const header_map::entry& e = m.slots()[i];
    if (e.count == 0 || !valid_header_name(e.name)) continue;
    if (interim ? e.name == "Content-Length" || e.name == "Transfer-Encoding" : left_out(e)) continue;
    lines[n++] = &e;
    for (std::size_t j = 0; j < e.count; ++j) size += e.name.size() + 4 + e.values[j].size();
  }
  if (n > 1)
    std::sort(lines, lines + n,
              [](const header_map::entry* a, const header_map::entry* b) { return a->name < b->name; });

  static constexpr added_headers none{};
  const added_headers& x = interim ? none : added_;
  const std::size_t length_width =
      x.content_length >= 0 ? decimal_width(static_cast<std::uint64_t>(x.content_length)) : 0;
  if (x.date) size += 6 + sizeof x.date_text + 2;
  if (x.content_length >= 0) size += 16 + length_width + 2;
  if (!x.content_type.empty()) size += 14 + x.content_type.size() + 2;
  if (!x.connection.empty()) size += 12 + x.connection.size() + 2;
  if (!x.transfer_encoding.empty()) size += 19 + x.transfer_encoding.size() + 2;

  const std::size_t at = o.size();
  o.resize(at + size);
  cursor c{o.data() + at};
  c.put(version);
  c.put(code_digits);
  if (!phrase.empty()) {
    c.put(" ");
    c.put(phrase);
  } else {
    c.put(" status code ");
    c.put(code_digits);
  }
  c.put("\r\n");
  for (std::size_t i = 0; i < n; ++i) {
    const header_map::entry& e = *lines[i];
    for (std::size_t j = 0; j < e.count; ++j) {
      c.put(e.name);
      c.put(": ");
      const std::string_view v = trim_value(e.values[j]);
      char* value = c.p;
      c.put(v);
      if (may_hold_line_break(v))
        for (char* q = value; q != c.p; ++q)
          if (*q == '\r' || *q == '\n') *q = ' ';
      c.put("\r\n");
    }
  }
  if (x.date) c.put_line("Date", std::string_view(x.date_text, sizeof x.date_text));
  if (x.content_length >= 0) {
    c.put("Content-Length: ");
    c.put_decimal(static_cast<std::uint64_t>(x.content_length), length_width);
    c.put("\r\n");
  }
  if (!x.content_type.empty()) c.put_line("Content-Type", x.content_type);
  if (!x.connection.empty()) c.put_line("Connection", x.connection);
  if (!x.transfer_encoding.empty()) c.put_line("Transfer-Encoding", x.transfer_encoding);
  c.put("\r\n");
  o.resize(static_cast<std::size_t>(c.p - o.data()));  // less what trimming the values took off
}

// An entry the decision took out of what is sent.
bool response::left_out(const header_map::entry& e) const noexcept {
  if (known_.removed == 0) return false;
  for (int k = 0; k < known_count; ++k)
    if (((known_.removed >> k) & 1u) && known_.at[k] == &e) return true;
  return false;
}

// ---- finishing and reuse ----

void response::finish() {
  settle();
  if (head_at_ == npos) place_head();
  if (!body_.empty()) {
    emit(body_);
    body_.clear();
  }
  if (framing_ == framing::chunked) out_->append("0\r\n\r\n");
}

bool response::reuse() const noexcept {
  if (close_ || closed_early_) return false;
  // A body that does not match its declared length (none is sent for HEAD or a bodiless status).
  if (framing_ != framing::none && declared_ >= 0 && written_ != declared_) return false;
  return true;
}

}  // namespace server
