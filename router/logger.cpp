#include "router/logger.hpp"

#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "router/clientip.hpp"
#include "router/mode.hpp"
#include "router/output.hpp"
#include "server/notice.hpp"
#include "text/bytes.hpp"
#include "text/escape.hpp"
#include "text/utf8.hpp"

namespace router {

namespace {

constexpr std::string_view white = "\x1b[90;47m";
constexpr std::string_view green = "\x1b[97;42m";
constexpr std::string_view yellow = "\x1b[90;43m";
constexpr std::string_view red = "\x1b[97;41m";
constexpr std::string_view blue = "\x1b[97;44m";
constexpr std::string_view cyan = "\x1b[97;46m";
constexpr std::string_view magenta = "\x1b[97;45m";
constexpr std::string_view reset = "\x1b[0m";

std::string_view status_colour(int code) noexcept {
  if (code >= 100 && code < 200) return white;
  if (code >= 200 && code < 300) return green;
  if (code >= 300 && code < 400) return white;
  if (code >= 400 && code < 500) return yellow;
  return red;
}

std::string_view method_colour(std::string_view m) noexcept {
  if (m == "GET") return blue;
  if (m == "POST") return cyan;
  if (m == "PUT") return yellow;
  if (m == "DELETE") return red;
  if (m == "PATCH") return green;
  if (m == "HEAD") return magenta;
  if (m == "OPTIONS") return white;
  return reset;
}

bool all_ascii(std::string_view s) noexcept {
  unsigned char any = 0;
  for (char c : s) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

// Builds a line in a buffer on the stack and hands it to the string in few appends; text
// longer than the buffer goes straight through.
class line_writer {
 public:
  explicit line_writer(std::string& out) noexcept : out_(out) {}
  ~line_writer() { flush(); }
  line_writer(const line_writer&) = delete;
  line_writer& operator=(const line_writer&) = delete;

  void put(char c) {
    if (n_ == sizeof buf_) [[unlikely]]
      flush();
    buf_[n_++] = c;
  }
  void put(std::string_view s) {
    if (s.size() > sizeof buf_ - n_) [[unlikely]] {
      put_long(s);
      return;
    }
    text::copy_bytes(buf_ + n_, s.data(), s.size());
    n_ += s.size();
  }
  void spaces(std::size_t k) {
    static constexpr std::string_view blanks = "                                ";
    for (; k > blanks.size(); k -= blanks.size()) put(blanks);
    put(blanks.substr(0, k));
  }
  // `s`, `chars` characters long, right-aligned (or left-aligned) in `width` characters.
  void padded(std::string_view s, std::size_t chars, std::size_t width, bool left) {
    if (!left && chars < width) spaces(width - chars);
    put(s);
    if (left && chars < width) spaces(width - chars);
  }
  void padded(std::string_view s, std::size_t width, bool left) {
    padded(s, all_ascii(s) ? s.size() : text::rune_count(s), width, left);
  }
  void flush() {
    out_.append(buf_, n_);
    n_ = 0;
  }

 private:
  [[gnu::noinline]] void put_long(std::string_view s) {
    flush();
    if (s.size() > sizeof buf_) {
      out_.append(s);
      return;
    }
    std::memcpy(buf_, s.data(), s.size());
    n_ = s.size();
  }

  std::string& out_;
  std::size_t n_ = 0;
  char buf_[256];
};

// Writes `v` in decimal with at least `width` digits, zero-filled.
std::size_t write_uint(std::uint64_t v, char* out, int width = 1) noexcept {
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n < width) tmp[n++] = '0';
  for (int k = 0; k < n; ++k) out[k] = tmp[n - 1 - k];
  return static_cast<std::size_t>(n);
}

// Writes v / unit, and the remainder as up to `digits` decimals without trailing zeros.
std::size_t write_fraction(std::uint64_t v, std::uint64_t unit, int digits, char* out) noexcept {
  std::size_t n = write_uint(v / unit, out);
  std::uint64_t frac = v % unit;
  if (frac == 0) return n;
  while (frac % 10 == 0) {
    frac /= 10;
    --digits;
  }
  out[n++] = '.';
  return n + write_uint(frac, out + n, digits);
}


// The local time stamp of the current second, formatted once per second on each thread.
struct stamp_cache {
  std::time_t second = -1;
  char text[21];
};
thread_local stamp_cache t_stamp;

std::string_view local_time_stamp(std::time_t sec) noexcept {
  if (t_stamp.second != sec) {
    std::tm tm{};
    localtime_r(&sec, &tm);
    format_time_stamp(tm, t_stamp.text);
    t_stamp.second = sec;
  }
  return {t_stamp.text, sizeof t_stamp.text};
}

thread_local std::string t_line;

// The second of the wall clock now.
std::time_t wall_clock_second() noexcept {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t.tv_sec;
}

}  // namespace


std::size_t latency_text(std::int64_t ns, char* out) noexcept {
  constexpr std::uint64_t us = 1000, ms = 1000 * us, sec = 1000 * ms, min = 60 * sec, hour = 60 * min;
  if (ns > static_cast<std::int64_t>(min)) ns -= ns % static_cast<std::int64_t>(sec);
  std::size_t n = 0;
  std::uint64_t u = static_cast<std::uint64_t>(ns);
  if (ns < 0) {
    out[n++] = '-';
    u = ~u + 1;
  }
  if (u == 0) {
    std::memcpy(out, "0s", 2);
    return 2;
  }
  auto unit = [&](std::string_view text) {
    std::memcpy(out + n, text.data(), text.size());
    n += text.size();
  };
  if (u < us) {
    n += write_uint(u, out + n);
    unit("ns");
  } else if (u < ms) {
    n += write_fraction(u, us, 3, out + n);
    unit("\xC2\xB5s");
  } else if (u < sec) {
    n += write_fraction(u, ms, 6, out + n);
    unit("ms");
  } else {
    if (u >= hour) {
      n += write_uint(u / hour, out + n);
      unit("h");
    }
    if (u >= min) {
      n += write_uint(u / min % 60, out + n);
      unit("m");
    }
    n += write_fraction(u % min, sec, 9, out + n);
    unit("s");
  }
  return n;
}

void format_time_stamp(const std::tm& t, char* out) noexcept {
  char* p = out;
  auto two = [&](int v) {
    *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  int year = t.tm_year + 1900;
  two(year / 100);
  two(year % 100);
  *p++ = '/';
  two(t.tm_mon + 1);
  *p++ = '/';
  two(t.tm_mday);
  std::memcpy(p, " - ", 3);
  p += 3;
  two(t.tm_hour);
  *p++ = ':';
  two(t.tm_min);
  *p++ = ':';
  two(t.tm_sec);
}

void append_error_lines(std::string& out, const std::vector<std::shared_ptr<error_record>>& errors) {
  std::uint64_t number = 0;
  for (const auto& rec : errors) {
    if (!rec || !(rec->kind() & error_record::kind_private)) continue;
    char digits[24];
    out += "Error #";
    out.append(digits, write_uint(++number, digits, 2));
    out += ": ";
    out += rec->what();
    out += '\n';
  }
}

void format_line(std::string& out, const log_record& r) {
  {
    line_writer w(out);
    w.put(log_tag);
    w.put(' ');
    w.put(r.time_stamp);
    w.put(" |");
    if (r.colour) w.put(status_colour(r.status));
    w.put(' ');
    char num[16];
    auto [end, ec] = std::to_chars(num, num + sizeof num, r.status);
    (void)ec;
    std::string_view status(num, static_cast<std::size_t>(end - num));
    w.padded(status, status.size(), 3, false);
    w.put(' ');
    if (r.colour) w.put(reset);
    w.put("| ");
    char lat[max_latency_text];
    std::string_view latency(lat, latency_text(r.latency, lat));
    // Every character of the text is ASCII but the micro sign, two bytes in UTF-8.
    w.padded(latency, latency.ends_with("\xC2\xB5s") ? latency.size() - 1 : latency.size(), 13, false);
    w.put(" | ");
    w.padded(r.client, 15, false);
    w.put(" |");
    if (r.colour) w.put(method_colour(r.method));
    w.put(' ');
    w.padded(r.method, 7, true);
    w.put(' ');
    if (r.colour) w.put(reset);
    w.put(" \"");
    text::write_escaped(w, r.path);
    if (!r.raw_query.empty()) {
      w.put('?');
      text::write_escaped(w, r.raw_query);
    }
    w.put("\"\n");
  }
  if (r.errors) append_error_lines(out, *r.errors);
}

bool colour_wanted(int fd) {
  const char* term = std::getenv("TERM");
  if (term && std::strcmp(term, "dumb") == 0) return false;
  termios t{};
  return ::tcgetattr(fd, &t) == 0;
}

handler logger() {
  ::tzset();
  const bool colour = colour_wanted(1);
  return handler(
      [colour](context& c) {
        const auto start = std::chrono::steady_clock::now();
        const server::request& req = c.request();
        // The path as it was when the request came in, kept without allocating when short.
        char short_path[64];
        std::string long_path;
        std::string_view path = req.uri.path;
        if (path.size() <= sizeof short_path) {
          path.copy(short_path, path.size());
          path = std::string_view(short_path, path.size());
        } else {
          long_path.assign(path);
          path = long_path;
        }
        const std::string_view query = req.uri.raw_query;

        c.next();

        const std::time_t second = wall_clock_second();
        const auto stop = std::chrono::steady_clock::now();
        log_record rec;
        rec.time_stamp = local_time_stamp(second);
        rec.latency = std::chrono::duration_cast<std::chrono::nanoseconds>(stop - start).count();
        ip_text_buffer ip_text;
        rec.client = client_ip(c, ip_text);
        rec.method = c.request().method;
        rec.status = c.writer().status();
        rec.path = path;
        rec.raw_query = query;
        rec.errors = &c.errors();
        rec.colour = colour;

        // While output is held the line is formatted where it is held; a line that cannot be
        // made whole leaves nothing behind.
        if (std::string* held = held_stdout()) {
          std::size_t mark = held->size();
          try {
            format_line(*held, rec);
          } catch (...) {
            held->resize(mark);
            throw;
          }
          return;
        }
        std::string& line = t_line;
        line.clear();
        format_line(line, rec);
        write_stdout(line);
      },
      "router.logger");
}

}  // namespace router
