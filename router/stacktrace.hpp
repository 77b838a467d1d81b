#pragma once
// Stack texts for failure reports. Every C++ throw in the program passes through a hook that
// records the raw return addresses of the throwing thread (no symbols, no allocation) with the
// exception object itself; a report later symbolises them and prints two lines per frame with
// the source line read from disk.
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace router {

// The call frames recorded at a throw, innermost first, without the hook's own frame.
struct throw_frames {
  static constexpr std::size_t capacity = 64;
  std::array<std::uintptr_t, capacity> pcs{};  // code addresses within each call
  std::size_t count = 0;
};

// The frames recorded when the exception held in `e` was thrown, on whichever thread; a rethrow
// (`throw;` or std::rethrow_exception) keeps them. Empty for an empty pointer and for an
// exception that was never thrown (made by std::make_exception_ptr).
throw_frames thrown_frames(const std::exception_ptr& e) noexcept;

// The exception object that `e` holds (null when empty): the thrown object itself.
const void* exception_object(const std::exception_ptr& e) noexcept;

// One symbolised frame; inlined calls give one frame each, all with the same address.
struct frame_info {
  std::string file;      // as recorded at build time; empty when unknown
  std::size_t line = 0;
  std::string function;  // fully qualified, demangled; empty when unknown
  std::uintptr_t address = 0;
};

// Symbolises recorded frames (innermost first, inlined calls expanded).
std::vector<frame_info> symbolize(const throw_frames& frames);

// The stack text of `frames`: "path:line (0xaddr)\n" and, when the source file can be read,
// "\tshort-name: source-line\n". Source files are read anew for every call.
std::string stack_text(const std::vector<frame_info>& frames);

// The function's short name: up to the last "/" and then up to the first "." removed, middle
// dots turned into "."; "???" when empty.
std::string short_name(std::string_view full);

}  // namespace router
