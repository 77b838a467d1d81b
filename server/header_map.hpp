#pragma once
// The handler header map: header names (as given, canonical by convention) to ordered value
// lists. Clearing keeps every string's storage, so a reused map does not allocate once warm.
// Entries are read through find() and slots() and changed only through the functions below,
// so a map can promise a copy of itself as it stands and make it only if a change comes.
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
  void del(std::string_view name);
  void clear();
  bool empty() const noexcept;

  // Live entries in insertion order (dead slots skipped by the caller through live()).
  const std::vector<entry>& slots() const noexcept { return slots_; }
  std::size_t slot_count() const noexcept { return used_; }

  // Copies every live entry of `other` into this map (cleared first).
  void assign(const header_map& other);

  // Promises `copy` this map as it stands now: the first change after this (set, add,
  // set_empty, del, clear or assign) copies the map into `copy` before it is made. With
  // nullptr the promise is withdrawn.
  void copy_before_change(header_map* copy) noexcept { copy_to_ = copy; }
  // True while a promised copy has not been needed yet.
  bool copy_pending() const noexcept { return copy_to_ != nullptr; }

 private:
  entry* lookup(std::string_view name) noexcept;
  entry& slot_for(std::string_view name);
  void before_change();
  std::vector<entry> slots_;
  std::size_t used_ = 0;  // slots [0, used_) may be live
  header_map* copy_to_ = nullptr;
};

}  // namespace server
