#include "server/response.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "server/date.hpp"
#include "server/notice.hpp"
#include "server/tokens.hpp"

namespace server {

std::string_view status_text(int code) noexcept {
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
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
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

void response::start(request& req, std::string& out) {
  req_ = &req;
  out_ = &out;
  header_.clear();
  snapshot_.clear();
  has_snapshot_ = false;
  header_accessed_ = false;
  status_ = 0;
  status_set_ = false;
  declared_ = -1;
  written_ = 0;
  // The HTTP/2 preface closes after its answer.
  close_after_ = req.method == "PRI" && req.target == "*" && req.proto == "HTTP/2.0";
  body_limit_ = false;
  body_closed_early_ = false;
  write_failed_ = false;
  handler_done_.store(false, std::memory_order_relaxed);
  unread_ = unread_body::none;
  body_.clear();
  if (body_.capacity() < body_buffer_size) body_.reserve(body_buffer_size);
  header_written_ = false;
  chunked_ = false;
  n_removed_ = 0;
  x_date_ = false;
  x_length_ = -1;
  x_type_ = {};
  x_connection_ = {};
  x_coding_ = {};
}

header_map& response::header() {
  header_accessed_ = true;
  if (status_set_ && !header_written_ && !has_snapshot_) {
    snapshot_.assign(header_);
    has_snapshot_ = true;
  }
  return header_;
}

void response::write_interim(int code) {
  std::string& o = *out_;
  o += "HTTP/1.1 ";
  char digits[3];
  auto [p, ec] = std::to_chars(digits, digits + 3, code);
  (void)ec;
  o.append(digits, p);
  std::string_view text = status_text(code);
  if (!text.empty()) {
    o += ' ';
    o += text;
  } else {
    o += " status code ";
    o.append(digits, p);
  }
  o += "\r\n";
  for (const auto& e : header_.slots()) {
    if (!e.live() || e.name == "Content-Length" || e.name == "Transfer-Encoding") continue;
    for (std::size_t i = 0; i < e.count; ++i) {
      o += e.name;
      o += ": ";
      o += e.values[i];
      o += "\r\n";
    }
  }
  o += "\r\n";
}

void response::write_header(int code) {
  if (status_set_) {
    notice("http: superfluous response.WriteHeader call");
    return;
  }
  if (code < 100 || code > 999) throw std::invalid_argument("invalid WriteHeader code " + std::to_string(code));
  if (code >= 100 && code <= 199 && code != 101) {
    write_interim(code);
    return;
  }
  status_ = code;
  status_set_ = true;
  if (header_accessed_ && !has_snapshot_) {
    snapshot_.assign(header_);
    has_snapshot_ = true;
  }
  header_map& m = has_snapshot_ ? snapshot_ : header_;
  std::string_view cl = m.get("Content-Length");
  if (!cl.empty()) {
    std::int64_t v = 0;
    std::string_view digits = cl;
    bool neg = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      neg = digits[0] == '-';
      digits.remove_prefix(1);
    }
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    bool ok = !digits.empty() && ec == std::errc() && p == digits.data() + digits.size() && !neg;
    if (ok && v >= 0) {
      declared_ = v;
    } else if (neg && ec == std::errc() && p == digits.data() + digits.size() && v == 0) {
      declared_ = 0;  // "-0" parses as zero
    } else {
      std::string q = quote(cl);
      notice("http: invalid Content-Length of " + q);
      header_.del("Content-Length");
      snapshot_.del("Content-Length");
    }
  }
}

write_result response::write(std::string_view data) {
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
      frame(data);
      break;
    }
    body_.append(data.substr(0, room));
    data.remove_prefix(room);
    frame(body_);
    body_.clear();
  }
  return {n, {}};
}

bool response::removed(std::string_view name) const noexcept {
  for (int i = 0; i < n_removed_; ++i)
    if (removed_[i] == name) return true;
  return false;
}

void response::remove(std::string_view name) {
  if (has_snapshot_) {
    snapshot_.del(name);
    return;
  }
  if (!header_.has(name) || removed(name)) return;
  if (n_removed_ < 4) removed_[n_removed_++] = name;
}

void response::frame(std::string_view piece) {
  if (!header_written_) decide_header(piece);
  if (req_->method == "HEAD") return;
  if (chunked_) {
    if (piece.empty()) return;
    char hex[20];
    auto [p, ec] = std::to_chars(hex, hex + sizeof hex, piece.size(), 16);
    (void)ec;
    out_->append(hex, p);
    *out_ += "\r\n";
    out_->append(piece);
    *out_ += "\r\n";
  } else {
    out_->append(piece);
  }
}

void response::decide_header(std::string_view p) {
  const request& r = *req_;
  auto first = [&](std::string_view name) -> std::string_view {
    if (!has_snapshot_ && removed(name)) return {};
    return effective().get(name);
  };
  auto has = [&](std::string_view name) -> bool {
    if (!has_snapshot_ && removed(name)) return false;
    return effective().has(name);
  };
  bool is_head = r.method == "HEAD";
  bool allowed = body_allowed(status_);
  std::string_view coding = first("Transfer-Encoding");
  bool has_coding = has("Transfer-Encoding") && !coding.empty();

  // Automatic length.
  if (handler_done_.load() && !has_coding && allowed && !has("Content-Length") && (!is_head || !p.empty())) {
    declared_ = static_cast<std::int64_t>(p.size());
    x_length_ = declared_;
  }

  std::string_view req_conn = r.header("Connection");
  bool http10_keepalive = r.major == 1 && r.minor == 0 && has_token(req_conn, "keep-alive");
  bool close_request = r.close || has_token(req_conn, "close");

  if (http10_keepalive && !first("Content-Length").empty() && first("Connection") == "keep-alive")
    close_after_ = false;
  if (http10_keepalive && (is_head || declared_ >= 0 || !allowed)) {
    if (!has("Connection")) x_connection_ = "keep-alive";
  } else if (!r.at_least(1, 1) || close_request) {
    close_after_ = true;
  }
  if (first("Connection") == "close") close_after_ = true;

  // The unread request body: what the connection found when it dropped it.
  if (r.content_length != 0 && !close_after_) {
    switch (unread_) {
      case unread_body::too_large:
        mark_too_large();
        remove("Connection");
        x_connection_ = "close";
        break;
      case unread_body::failed:
      case unread_body::closed_early:
        close_after_ = true;
        break;
      default:
        break;
    }
  }

  if (allowed) {
    if (!has("Content-Type") && first("Content-Encoding").empty() && !has_coding && !p.empty()) {
      bool text = true;
      for (unsigned char c : p.substr(0, 512))
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') text = false;
      x_type_ = text ? "text/plain; charset=utf-8" : "application/octet-stream";
    }
  } else if (status_ == 304) {
    remove("Content-Type");
    remove("Content-Length");
    remove("Transfer-Encoding");
  } else {
    remove("Content-Length");
    remove("Transfer-Encoding");
  }

  if (!has("Date")) x_date_ = true;

  if (declared_ >= 0 && has_coding && coding != "identity") {
    notice("http: WriteHeader called with both Transfer-Encoding of \"" + std::string(coding) +
           "\" and a Content-Length of " + std::to_string(declared_));
    remove("Content-Length");
    declared_ = -1;
  }

  if (is_head || !allowed) {
    remove("Transfer-Encoding");
  } else if (declared_ >= 0) {
    remove("Transfer-Encoding");
  } else if (r.at_least(1, 1) && has_coding && coding == "identity") {
    close_after_ = true;
    remove("Transfer-Encoding");
  } else if (r.at_least(1, 1)) {
    chunked_ = true;
    x_coding_ = "chunked";
    if (has_coding && coding == "chunked") remove("Transfer-Encoding");
  } else {
    close_after_ = true;
    remove("Transfer-Encoding");
  }
  if (chunked_) remove("Content-Length");

  if (close_after_ && !has_token(first("Connection"), "close")) {
    bool upgrade = status_ == 101 && !first("Upgrade").empty() && has_list_token(first("Connection"), "Upgrade");
    if (!upgrade) {
      remove("Connection");
      if (r.at_least(1, 1)) x_connection_ = "close";
    }
  }
  write_header_block();
  header_written_ = true;
}

static bool valid_header_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c >= 127 || !is_tchar(c)) return false;
  return true;
}

static void append_clean_value(std::string& o, std::string_view v) {
  auto is_trim = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!v.empty() && is_trim(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_trim(v.back())) v.remove_suffix(1);
  for (char c : v) o += (c == '\r' || c == '\n') ? ' ' : c;
}

void response::write_header_block() {
  std::string& o = *out_;
  o += req_->at_least(1, 1) ? "HTTP/1.1 " : "HTTP/1.0 ";
  char digits[12];
  auto [dp, ec] = std::to_chars(digits, digits + sizeof digits, status_);
  (void)ec;
  std::string_view text = status_text(status_);
  if (!text.empty()) {
    o.append(digits, dp);
    o += ' ';
    o += text;
  } else {
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%03d status code %d", status_, status_);
    o.append(buf, static_cast<std::size_t>(n));
  }
  o += "\r\n";

  // Handler lines sorted by name; a small fixed array of pointers avoids allocating.
  const header_map& m = effective();
  const header_map::entry* sorted[64];
  std::size_t n = 0;
  for (const auto& e : m.slots()) {
    if (&e - m.slots().data() >= static_cast<std::ptrdiff_t>(m.slot_count())) break;
    if (!e.live() || (!has_snapshot_ && removed(e.name)) || !valid_header_name(e.name)) continue;
    if (n < 64) sorted[n++] = &e;
  }
  std::sort(sorted, sorted + n, [](const auto* a, const auto* b) { return a->name < b->name; });
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < sorted[i]->count; ++j) {
      o += sorted[i]->name;
      o += ": ";
      append_clean_value(o, sorted[i]->values[j]);
      o += "\r\n";
    }
  }
  if (x_date_) {
    o += "Date: ";
    o += http_date_now();
    o += "\r\n";
  }
  if (x_length_ >= 0) {
    o += "Content-Length: ";
    char len[24];
    auto [lp, lec] = std::to_chars(len, len + sizeof len, x_length_);
    (void)lec;
    o.append(len, lp);
    o += "\r\n";
  }
  if (!x_type_.empty()) {
    o += "Content-Type: ";
    o += x_type_;
    o += "\r\n";
  }
  if (!x_connection_.empty()) {
    o += "Connection: ";
    o += x_connection_;
    o += "\r\n";
  }
  if (!x_coding_.empty()) {
    o += "Transfer-Encoding: ";
    o += x_coding_;
    o += "\r\n";
  }
  o += "\r\n";
}

void response::finish() {
  handler_done_.store(true);
  if (!status_set_) write_header(200);
  if (!body_.empty() || !header_written_) {
    std::string_view piece = body_;
    frame(piece);
    body_.clear();
  }
  if (!header_written_) decide_header({});
  if (chunked_ && req_->method != "HEAD") *out_ += "0\r\n\r\n";
}

void response::mark_too_large() {
  close_after_ = true;
  body_limit_ = true;
  if (!status_set_) header_.set("Connection", "close");
}

bool response::reuse() const noexcept {
  if (close_after_ || write_failed_ || body_closed_early_) return false;
  if (req_->method != "HEAD" && declared_ >= 0 && body_allowed(status_) && written_ != declared_) return false;
  return true;
}

}  // namespace server
