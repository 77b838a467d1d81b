#pragma once
// The handler header map: header names (as given, canonical by convention) to ordered value
// lists. Clearing keeps every string's storage, so a reused map does not allocate once warm.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace server {

class header_map {
 public:
  struct entry {
    std::string name;
    std::vector<std::string> values;  // only the first `count` are live
    std::size_t count = 0;
    bool live() const noexcept { return count > 0 || present; }
    bool present = false;  // an entry may exist with no values
    std::string_view first() const noexcept { return count ? std::string_view(values[0]) : std::string_view(); }
  };

  // The entry named exactly `name`, or nullptr.
  entry* find(std::string_view name) noexcept;
  const entry* find(std::string_view name) const noexcept;
  // The first value of `name`, or "" when absent or empty.
  std::string_view get(std::string_view name) const noexcept;
  bool has(std::string_view name) const noexcept { return find(name) != nullptr; }
  // Replaces every value of `name` with the one value.
  void set(std::string_view name, std::string_view value);
  // Appends a value to `name`.
  void add(std::string_view name, std::string_view value);
  // Makes `name` present with no values.
  void set_empty(std::string_view name);
  void del(std::string_view name) noexcept;
  void clear() noexcept;
  bool empty() const noexcept;

  // Live entries in insertion order (dead slots skipped by the caller through live()).
  const std::vector<entry>& slots() const noexcept { return slots_; }
  std::size_t slot_count() const noexcept { return used_; }

  // Copies every live entry of `other` into this map (cleared first).
  void assign(const header_map& other);

 private:
  entry& slot_for(std::string_view name);
  std::vector<entry> slots_;
  std::size_t used_ = 0;  // slots [0, used_) may be live
};

}  // namespace server
