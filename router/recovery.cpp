#include "router/recovery.hpp"

#include <cxxabi.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

#include "router/logger.hpp"
#include "router/mode.hpp"
#include "router/stacktrace.hpp"
#include "server/errors.hpp"

namespace router {

namespace {

constexpr std::string_view masked_names[] = {"Authorization", "Proxy-Authorization", "Cookie"};

// localtime_r fills a caller-owned tm, so threads making stamps at the same time do not share the
// static buffer of localtime.
std::tm local_time(long long epoch_seconds) {
  std::time_t t = static_cast<std::time_t>(epoch_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

long long now_seconds() { return static_cast<long long>(std::time(nullptr)); }

// The writer's stamp ("2024/08/16 02:15:12 ") into `out`: its length.
std::size_t format_stamp(long long epoch_seconds, char (&out)[64]) noexcept {
  std::tm tm = local_time(epoch_seconds);
  int n = std::snprintf(out, sizeof out, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return n > 0 ? std::min(static_cast<std::size_t>(n), sizeof out - 1) : 0;
}

// Writes all pieces in one system call, or in more when the system takes fewer bytes than given;
// the outcome is not looked at.
void write_pieces(int fd, iovec* v, int n) noexcept {
  while (n > 0) {
    ssize_t written = ::writev(fd, v, n);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    auto done = static_cast<std::size_t>(written);
    for (; n > 0 && done >= v->iov_len; ++v, --n) done -= v->iov_len;
    if (n > 0) {
      v->iov_base = static_cast<char*>(v->iov_base) + done;
      v->iov_len -= done;
    }
  }
}

// CR and LF become spaces before the trimming, so a value stays on one dump line; mask cuts at CR
// LF and would otherwise take the rest of the value for a separate header. For example, " a\r\nb "
// comes out as "a  b", with two spaces inside.
void append_cleaned_value(std::string& out, std::string_view v) {
  std::string cleaned(v);
  std::replace(cleaned.begin(), cleaned.end(), '\r', ' ');
  std::replace(cleaned.begin(), cleaned.end(), '\n', ' ');
  std::string_view s = cleaned;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  out += s;
}

// Replaces every line whose name (the text before its first ":") is a masked header name.
std::string mask(std::string_view dump) {
  std::string out;
  out.reserve(dump.size());
  std::size_t start = 0;
  while (true) {
    std::size_t end = dump.find("\r\n", start);
    std::string_view line = dump.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Without a colon, find gives npos and the whole line is the name, as can happen with the
    // request line.
    std::string_view name = line.substr(0, line.find(':'));
    bool hidden = false;
    for (std::string_view m : masked_names)
      if (name == m) hidden = true;
    // The name stays and the value goes: "Cookie: a=1" becomes "Cookie: *".
    if (hidden) {
      out += name;
      out += ": *";
    } else {
      out += line;
    }
    // The last piece has no CR LF after it, so none is added and the line ends come out as they
    // went in.
    if (end == std::string_view::npos) break;
    out += "\r\n";
    start = end + 2;
  }
  return out;
}

}  // namespace

void default_recovery_action(context& c, const std::exception_ptr&) { c.abort_with_status(500); }

void report_writer::write_report(const std::string_view* parts, std::size_t count) noexcept {
  char stamp[64];
  std::size_t stamp_size = format_stamp(now_seconds(), stamp);
  iovec v[max_message_parts + 3];
  int n = 0;
  auto add = [&](std::string_view s) {
    if (!s.empty()) v[n++] = {const_cast<char*>(s.data()), s.size()};
  };
  add(report_prefix);
  add({stamp, stamp_size});
  std::string_view last;
  for (std::size_t i = 0; i < count; ++i) {
    add(parts[i]);
    if (!parts[i].empty()) last = parts[i];
  }
  if (last.empty() || last.back() != '\n') add("\n");
  std::lock_guard<std::mutex> lock(mu_);
  write_pieces(fd_, v, n);
}

std::string report_stamp(long long epoch_seconds) {
  char buf[64];
  return std::string(buf, format_stamp(epoch_seconds, buf));
}

// The report time has the request log line's time-stamp form.
std::string report_time(long long epoch_seconds) {
  char buf[21];
  format_time_stamp(local_time(epoch_seconds), buf);
  // The length is passed explicitly, since the 21 bytes leave no room for a terminating zero.
  return std::string(buf, sizeof buf);
}

bool is_broken_connection(const std::exception_ptr& failure) noexcept {
  if (!failure) return false;
  std::exception_ptr cause;
  try {
    std::rethrow_exception(failure);
  } catch (const server::net_op_error& n) {
    cause = n.cause();
  } catch (...) {
    return false;
  }
  try {
    auto syscall = server::find_in_chain<server::syscall_error>(cause);
    if (!syscall) return false;
    std::string text = syscall->what();
    for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text.find("broken pipe") != std::string::npos || text.find("connection reset by peer") != std::string::npos;
  } catch (...) {
    return false;
  }
}

std::string masked_request_dump(const server::request& r) {
  std::string dump;
  dump += r.method;
  dump += ' ';
  dump += r.target;
  dump += " HTTP/";
  dump += std::to_string(r.major);
  dump += '.';
  dump += std::to_string(r.minor);
  dump += "\r\n";

  std::string_view host = r.uri.host.empty() ? r.host : r.uri.host;
  bool absolute = r.target.starts_with("http://") || r.target.starts_with("https://");
  if (!host.empty() && !absolute) {
    dump += "Host: ";
    dump += host;
    dump += "\r\n";
  }
  if (r.chunked) dump += "Transfer-Encoding: chunked\r\n";

  std::vector<const server::header_field*> fields;
  fields.reserve(r.headers.size());
  for (const auto& h : r.headers) {
    // The host and the transfer coding are already shown above from the parsed request, so these
    // fields would repeat them.
    if (h.name == "Host" || h.name == "Transfer-Encoding" || h.name == "Trailer") continue;
    if (r.chunked && h.name == "Content-Length") continue;
    fields.push_back(&h);
  }
  // Sorting by name gives a steady layout, and the stable sort keeps repeated names in their order
  // of arrival. The pointers refer into r.headers, which does not change during the call.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const server::header_field* a, const server::header_field* b) { return a->name < b->name; });
  for (const server::header_field* h : fields) {
    dump += h->name;
    dump += ": ";
    append_cleaned_value(dump, h->value);
    dump += "\r\n";
  }
  dump += "\r\n";
  return mask(dump);
}

namespace {

struct layer_config {
  std::unique_ptr<report_writer> writer;  // null: no reports
  // Called for failures other than a broken connection, whether or not there is a writer.
  recovery_action action;
};

// A part of the report that takes memory; empty when it cannot be made (out of memory).
template <class F>
std::string made_or_empty(F make) noexcept {
  try {
    return make();
  } catch (...) {
    return {};
  }
}

// Allocates nothing but the stack text and the request dump, which are left out when they
// cannot be made.
void report(report_writer& w, bool broken, const std::exception_ptr& failure, const server::request& req) noexcept {
  // Both are made for every failure, whichever form shows them.
  std::string stack = made_or_empty([&] { return stack_text(symbolize(thrown_frames(failure))); });
  std::string dump = made_or_empty([&] { return masked_request_dump(req); });
  std::string room;
  // Empty only for an exception of another language, which the C++ runtime gives no pointer to.
  std::string_view msg = failure ? server::failure_text(failure, room) : std::string_view("unknown failure");
  if (broken) return w.print(msg, "\n", dump, reset_code);
  char time[21];
  format_time_stamp(local_time(now_seconds()), time);
  std::string_view head_time(time, sizeof time);
  if (current_mode() == mode::debug) {
    w.print("[Recovery] ", head_time, " panic recovered:\n", dump, "\n", msg, "\n", stack, reset_code);
  } else {
    w.print("[Recovery] ", head_time, " panic recovered:\n", msg, "\n", stack, reset_code);
  }
}

void guard(const layer_config& cfg, context& c) {
  try {
    c.next();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must go on unwinding
  } catch (...) {
    // Whatever was thrown, the report goes out and the chain ends here.
    std::exception_ptr failure = std::current_exception();
    bool broken = is_broken_connection(failure);
    if (cfg.writer) report(*cfg.writer, broken, failure, c.request());
    if (broken) {
      try {
        c.record_error(failure);
      } catch (...) {
        // Out of memory: the log line goes without the error.
      }
      c.abort();
    } else {
      cfg.action(c, failure);
    }
  }
}

}  // namespace

handler recovery_with_writer(int fd, std::initializer_list<recovery_action> actions) {
  // layer_config holds a unique_ptr and cannot be copied; through the shared pointer, copies of
  // the lambda use the same writer and action.
  auto cfg = std::make_shared<layer_config>();
  // The writer only borrows the descriptor: report_writer never closes it, so it must stay open as
  // long as the layer is in use.
  if (fd != no_report) cfg->writer = std::make_unique<report_writer>(fd);
  cfg->action = actions.size() > 0 ? *actions.begin() : recovery_action(default_recovery_action);
  return handler([cfg](context& c) { guard(*cfg, c); }, "router.recovery");
}

handler recovery() { return recovery_with_writer(2); }

}  // namespace router
