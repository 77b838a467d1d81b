#include "router/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "text/hex.hpp"
#include "text/utf8.hpp"

namespace router::json {

template <class V>
void object::put(std::string_view key, V&& v) {
  if (member* m = find(key)) {
    m->second = std::forward<V>(v);
  } else if (n_ < inline_members) {
    inline_[n_].first.assign(key);
    inline_[n_++].second = std::forward<V>(v);
  } else {
    more_.emplace_back(std::string(key), std::forward<V>(v));
  }
}

object::object(std::initializer_list<std::pair<std::string_view, value>> members) {
  for (const auto& m : members) put(m.first, m.second);
}

// Linear search; a pointer into more_ holds only until set appends again.
object::member* object::find(std::string_view key) noexcept {
  for (std::size_t i = 0; i < n_; ++i)
    if (inline_[i].first == key) return &inline_[i];
  for (auto& m : more_)
    if (m.first == key) return &m;
  return nullptr;
}

void object::set(std::string_view key, value v) { put(key, std::move(v)); }

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when none begins there.
std::size_t utf8_len(std::string_view s, std::size_t i) noexcept {
  std::uint32_t cp;
  return text::decode_utf8(s.substr(i), cp);
}

// The key as compared for sorting: bytes that start no well-formed sequence count as U+FFFD.
std::string sort_key(std::string_view s) {
  std::string k;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_len(s, i);
    if (n == 0) {
      k += "\xEF\xBF\xBD";
      ++i;
    } else {
      k.append(s.substr(i, n));
      i += n;
    }
  }
  return k;
}

// Keys that are pure ASCII equal their own sort keys, so they can be compared without building
// strings.
bool needs_sort_key(std::string_view s) noexcept {
  for (unsigned char c : s)
    if (c >= 0x80) return true;
  return false;
}

}  // namespace

namespace {

// ASCII characters written as they are.
constexpr auto plain_ascii = [] {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

}  // namespace

void encode_string(std::string_view s, std::string& out) {
  std::size_t plain = 0;
  while (plain < s.size() && static_cast<unsigned char>(s[plain]) < 0x80 &&
         plain_ascii[static_cast<unsigned char>(s[plain])])
    ++plain;
  if (plain == s.size()) {  // nothing to escape: the common text
    std::size_t at = out.size();
    out.resize(at + s.size() + 2);
    char* p = out.data() + at;
    p[0] = '"';
    if (!s.empty()) std::memcpy(p + 1, s.data(), s.size());
    p[s.size() + 1] = '"';
    return;
  }
  out += '"';
  std::size_t start = 0;
  for (std::size_t i = plain; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (plain_ascii[c]) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += text::lower_hex[c >> 4];
          out += text::lower_hex[c & 15];
      }
      start = ++i;
      continue;
    }
    std::size_t n = utf8_len(s, i);
    if (n == 0) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(s.substr(start, i - start));
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      start = i += 3;
      continue;
    }
    i += n;
  }
  out.append(s.substr(start));
  out += '"';
}

static bool encode_into(const value& v, std::string& out, std::string& err);

// Members in key order: a small object is sorted in a stack array.
static bool encode_object(const object& o, std::string& out, std::string& err) {
  using member = object::member;
  constexpr std::size_t stack_members = 16;
  const member* stack[stack_members];
  std::vector<const member*> heap;
  const member** order = stack;
  std::size_t n = o.size();
  if (n > stack_members) {
    heap.resize(n);
    order = heap.data();
  }
  if (n == 1) {  // nothing to sort
    out += '{';
    encode_string(o[0].first, out);
    out += ':';
    if (!encode_into(o[0].second, out, err)) return false;
    out += '}';
    return true;
  }
  bool keyed = false;
  for (std::size_t i = 0; i < n; ++i) order[i] = &o[i];
  if (n > 1)
    for (std::size_t i = 0; i < n && !keyed; ++i) keyed = needs_sort_key(o[i].first);
  if (n <= 1) {
    // Nothing to sort.
  } else if (keyed) {
    std::stable_sort(order, order + n,
                     [](const member* a, const member* b) { return sort_key(a->first) < sort_key(b->first); });
  } else {
    std::sort(order, order + n, [](const member* a, const member* b) { return a->first < b->first; });
  }
  out += '{';
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    encode_string(order[i]->first, out);
    out += ':';
    if (!encode_into(order[i]->second, out, err)) return false;
  }
  out += '}';
  return true;
}

static bool encode_into(const value& v, std::string& out, std::string& err) {
  switch (v.type()) {
    case value::kind::null:
      out += "null";
      return true;
    case value::kind::text:
      encode_string(v.text(), out);
      return true;
    case value::kind::boolean:
      out += v.boolean() ? "true" : "false";
      return true;
    case value::kind::integer: {
      // The longest 64-bit integer text is 20 characters, so the conversion cannot run out of
      // room.
      char buf[24];
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v.integer());
      (void)ec;
      out.append(buf, p);
      return true;
    }
    case value::kind::number: {
      if (!std::isfinite(v.number())) {
        err = "json: unsupported value: " + std::to_string(v.number());
        return false;
      }
      // The shortest text that reads back as the same double takes at most 24 characters: 1.0
      // becomes "1", 0.1 becomes "0.1".
      char buf[32];
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v.number());
      (void)ec;
      out.append(buf, p);
      return true;
    }
    case value::kind::object:
      // A moved-from value keeps its object kind but has lost its pointer.
      if (v.obj() == nullptr) {
        out += "null";
        return true;
      }
      return encode_object(*v.obj(), out, err);
  }
  return true;
}

bool encode(const value& v, std::string& out, std::string& err) {
  std::size_t mark = out.size();
  if (encode_into(v, out, err)) return true;
  out.resize(mark);
  return false;
}

bool encode(const object& o, std::string& out, std::string& err) {
  std::size_t mark = out.size();
  if (encode_object(o, out, err)) return true;
  out.resize(mark);
  return false;
}

}  // namespace router::json
