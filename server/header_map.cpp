#include "server/header_map.hpp"

namespace server {

header_map::entry* header_map::lookup(std::string_view name) noexcept {
  for (std::size_t i = 0; i < used_; ++i)
    if (slots_[i].live() && slots_[i].name == name) return &slots_[i];
  return nullptr;
}

const header_map::entry* header_map::find(std::string_view name) const noexcept {
  return const_cast<header_map*>(this)->lookup(name);
}

std::string_view header_map::get(std::string_view name) const noexcept {
  const entry* e = find(name);
  return e ? e->first() : std::string_view();
}

// The promised copy is made before the first change.
void header_map::before_change() {
  if (!copy_to_) return;
  header_map* copy = copy_to_;
  copy_to_ = nullptr;
  copy->assign(*this);
}

header_map::entry& header_map::slot_for(std::string_view name) {
  before_change();
  if (entry* e = lookup(name)) return *e;
  for (std::size_t i = 0; i < used_; ++i)
    if (!slots_[i].live()) {
      slots_[i].name.assign(name);
      return slots_[i];
    }
  if (used_ == slots_.size()) slots_.emplace_back();
  entry& e = slots_[used_++];
  e.name.assign(name);
  e.count = 0;
  e.present = false;
  return e;
}

static void put(header_map::entry& e, std::size_t i, std::string_view value) {
  if (e.values.size() <= i) e.values.emplace_back();
  e.values[i].assign(value);
}

void header_map::set(std::string_view name, std::string_view value) {
  entry& e = slot_for(name);
  put(e, 0, value);
  e.count = 1;
  e.present = true;
}

void header_map::add(std::string_view name, std::string_view value) {
  entry& e = slot_for(name);
  put(e, e.count, value);
  ++e.count;
  e.present = true;
}

void header_map::set_empty(std::string_view name) {
  entry& e = slot_for(name);
  e.count = 0;
  e.present = true;
}

void header_map::del(std::string_view name) {
  before_change();
  if (entry* e = lookup(name)) {
    e->count = 0;
    e->present = false;
  }
}

void header_map::clear() {
  before_change();
  for (std::size_t i = 0; i < used_; ++i) {
    slots_[i].count = 0;
    slots_[i].present = false;
  }
  used_ = 0;
}

bool header_map::empty() const noexcept {
  for (std::size_t i = 0; i < used_; ++i)
    if (slots_[i].live()) return false;
  return true;
}

// Slot by slot, in order: the copy's slots hold the live entries of `other` and nothing else.
void header_map::assign(const header_map& other) {
  before_change();
  used_ = 0;
  for (std::size_t i = 0; i < other.used_; ++i) {
    const entry& src = other.slots_[i];
    if (!src.live()) continue;
    if (used_ == slots_.size()) slots_.emplace_back();
    entry& e = slots_[used_++];
    e.name.assign(src.name);
    for (std::size_t j = 0; j < src.count; ++j) put(e, j, src.values[j]);
    e.count = src.count;
    e.present = src.present;
  }
}

}  // namespace server
