#pragma once
// JSON values and the writer: compact output, object members sorted by key, text escaped by
// the HTML-safe table, no line break at the end.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace router::json {

class object;

// A value of any kind: null, text, boolean, number or object.
class value {
 public:
  enum class kind { null, text, boolean, integer, number, object };
  value() = default;
  value(std::nullptr_t) {}
  value(std::string_view s) : kind_(kind::text), text_(s) {}
  value(const char* s) : kind_(kind::text), text_(s) {}
  value(std::string s) : kind_(kind::text), text_(std::move(s)) {}
  value(bool b) : kind_(kind::boolean), int_(b) {}
  value(int i) : kind_(kind::integer), int_(i) {}
  value(std::int64_t i) : kind_(kind::integer), int_(i) {}
  value(double d) : kind_(kind::number), num_(d) {}
  value(object o);

  kind type() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  bool boolean() const noexcept { return int_ != 0; }
  std::int64_t integer() const noexcept { return int_; }
  double number() const noexcept { return num_; }
  const object* obj() const noexcept { return obj_.get(); }

 private:
  kind kind_ = kind::null;
  std::string text_;
  std::int64_t int_ = 0;
  double num_ = 0;
  std::shared_ptr<const object> obj_;
};

// A map from text keys to values; members are written in ascending byte order of their keys.
// The first few members live inside the object, so a small object allocates nothing.
class object {
 public:
  using member = std::pair<std::string, value>;
  object() = default;
  object(std::initializer_list<std::pair<std::string_view, value>> members);
  // Sets `key` to `v`, replacing an earlier value of the same key.
  void set(std::string_view key, value v);
  std::size_t size() const noexcept { return n_ + more_.size(); }
  const member& operator[](std::size_t i) const noexcept { return i < n_ ? inline_[i] : more_[i - n_]; }

 private:
  member* find(std::string_view key) noexcept;
  template <class V>
  void put(std::string_view key, V&& v);
  static constexpr std::size_t inline_members = 2;
  std::array<member, inline_members> inline_;
  std::size_t n_ = 0;
  std::vector<member> more_;
};

inline value::value(object o) : kind_(kind::object), obj_(std::make_shared<object>(std::move(o))) {}

// Appends the JSON text of `v` to `out`. Returns false, with `err` set and `out` unchanged, for
// a value JSON cannot hold (a number that is not finite).
bool encode(const value& v, std::string& out, std::string& err);
bool encode(const object& o, std::string& out, std::string& err);
// Appends `s` as a JSON string (quotation marks included) through the HTML-safe table.
void encode_string(std::string_view s, std::string& out);

}  // namespace router::json
