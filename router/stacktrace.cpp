#include "router/stacktrace.hpp"

#include <backtrace.h>  // the compiler's own libbacktrace
#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <typeinfo>

#include "text/demangle.hpp"
#include "text/space.hpp"

namespace router {

namespace {

// Every exception object is allocated with a room in front of it, and the room begins with the
// frames of the object's throw:
//
//   | throw_frames | (zeroes) | runtime's header | object |
//   ^ from the runtime's allocation             ^ handed out as the object
//
// The runtime keeps its own header right before the object, so it finds it at the end of the
// room, zeroed as a fresh allocation has it; its own header space in front of the room stays
// unused. The room keeps the object's alignment.
constexpr std::size_t room_size = 1024;
static_assert(room_size % __BIGGEST_ALIGNMENT__ == 0);
// The runtime's header is 128 bytes on this platform; leave it twice that.
static_assert(sizeof(throw_frames) + 256 <= room_size);

char* room_of(const void* object) noexcept { return static_cast<char*>(const_cast<void*>(object)) - room_size; }
throw_frames& frames_of(const void* object) noexcept {
  return *std::launder(reinterpret_cast<throw_frames*>(room_of(object)));
}

struct unwind_walk {
  throw_frames* rec;
  int skip;
};

_Unwind_Reason_Code collect_frame(_Unwind_Context* ctx, void* arg) {
  auto* walk = static_cast<unwind_walk*>(arg);
  int before_insn = 0;
  std::uintptr_t ip = _Unwind_GetIPInfo(ctx, &before_insn);
  if (ip == 0) return _URC_END_OF_STACK;
  if (walk->skip > 0) {
    --walk->skip;
    return _URC_NO_REASON;
  }
  // A return address points after its call (past the end of the function when the callee does
  // not return): one byte back lies within the call, which is what the line tables describe.
  if (!before_insn) --ip;
  walk->rec->pcs[walk->rec->count++] = ip;
  return walk->rec->count == throw_frames::capacity ? _URC_END_OF_STACK : _URC_NO_REASON;
}

[[noreturn]] void hook_failed(const char* what, const char* name) {
  for (const char* part : {"pong: exception hook: ", what, name, "\n"}) {
    ssize_t ignored = ::write(2, part, std::strlen(part));
    (void)ignored;
  }
  std::abort();
}

// The definition of `name` that the program's own one hides: the C++ runtime's, or the
// sanitizer runtime's wrapper of it, which forwards there. Looked up once.
template <class Fn>
Fn next_definition(std::atomic<Fn>& cache, const char* name, Fn own) noexcept {
  Fn fn = cache.load(std::memory_order_acquire);
  if (fn == nullptr) {
    fn = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
    if (fn == nullptr) hook_failed("nothing after the program's own ", name);
    if (fn == own) hook_failed("the next definition is the hook itself: ", name);
    cache.store(fn, std::memory_order_release);
  }
  return fn;
}

using throw_fn = void (*)(void*, std::type_info*, void (*)(void*));
using allocate_fn = void* (*)(std::size_t) noexcept;
using free_fn = void (*)(void*) noexcept;
std::atomic<throw_fn> g_real_throw{nullptr};
std::atomic<allocate_fn> g_real_allocate{nullptr};
std::atomic<free_fn> g_real_free{nullptr};

}  // namespace

}  // namespace router

// The program's definitions of these come before the C++ runtime's in symbol lookup, for the
// program and for the runtime itself, which calls them through its own symbol table: every
// exception object is made, thrown and freed here.
namespace __cxxabiv1 {

// Every exception object is made here, thrown or not (std::make_exception_ptr makes one without a
// throw), with its room in front; the room starts zeroed, so no frames are recorded.
extern "C" void* __cxa_allocate_exception(std::size_t size) noexcept {
  router::allocate_fn real =
      router::next_definition(router::g_real_allocate, "__cxa_allocate_exception", &__cxa_allocate_exception);
  char* room = static_cast<char*>(real(size + router::room_size));
  std::memset(room, 0, router::room_size);
  ::new (room) router::throw_frames;
  return room + router::room_size;
}

extern "C" void __cxa_free_exception(void* object) noexcept {
  router::free_fn real = router::next_definition(router::g_real_free, "__cxa_free_exception", &__cxa_free_exception);
  real(router::room_of(object));
}

// Every C++ throw in the program lands here first: the frames go into the object's room, then
// the throw goes on.
extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  router::unwind_walk walk{&router::frames_of(object), 1};  // the first frame is this hook
  _Unwind_Backtrace(router::collect_frame, &walk);
  router::throw_fn real = router::next_definition(router::g_real_throw, "__cxa_throw", &__cxa_throw);
  real(object, type, destroy);
  __builtin_unreachable();
}

}  // namespace __cxxabiv1

namespace router {

// An exception_ptr of this library holds exactly the pointer to the object; there is no public
// way to it. The unit tests check that this is the thrown object.
const void* exception_object(const std::exception_ptr& e) noexcept {
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  const void* p = nullptr;
  std::memcpy(&p, static_cast<const void*>(&e), sizeof p);
  return p;
}

throw_frames thrown_frames(const std::exception_ptr& e) noexcept {
  if (!e) return {};
  return frames_of(exception_object(e));
}

namespace {

void on_error(void*, const char*, int) {}

// One state for the whole program, made on first use; libbacktrace lets threads share it.
::backtrace_state* symbol_state() {
  static ::backtrace_state* state = ::backtrace_create_state(nullptr, 1, on_error, nullptr);
  return state;
}

// What the symbol lookups of one code address found. A failure inside a callback (out of memory)
// is kept and raised again once the lookup has returned, instead of unwinding through the C code
// of libbacktrace.
struct pc_lookup {
  std::vector<frame_info>* out;
  std::uintptr_t address;
  std::exception_ptr failure;

  template <class F>
  int attempt(F add) noexcept {
    try {
      add();
      return 0;
    } catch (...) {
      failure = std::current_exception();
      return 1;
    }
  }
};

int on_pcinfo(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  auto* l = static_cast<pc_lookup*>(data);
  if (file == nullptr && function == nullptr) return 0;
  return l->attempt([&] {
    frame_info f;
    if (file) f.file = file;
    if (line > 0) f.line = static_cast<std::size_t>(line);
    if (function) f.function = text::demangled(function);
    f.address = l->address;
    l->out->push_back(std::move(f));
  });
}

void on_syminfo(void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
  auto* l = static_cast<pc_lookup*>(data);
  if (symbol) l->attempt([&] { l->out->back().function = text::demangled(symbol); });
}

}  // namespace

std::vector<frame_info> symbolize(const throw_frames& frames) {
  std::vector<frame_info> out;
  // One lookup at a time: libbacktrace reads the debug information lazily, and its own
  // synchronisation is invisible to the thread checker (reports are rare; nothing waits long).
  static std::mutex lookups;
  std::lock_guard lock(lookups);
  ::backtrace_state* state = symbol_state();
  for (std::size_t i = 0; i < frames.count; ++i) {
    pc_lookup l{&out, frames.pcs[i], nullptr};
    std::size_t before = out.size();
    // Inlined calls are reported innermost first, each as a frame of its own.
    if (state) ::backtrace_pcinfo(state, l.address, on_pcinfo, on_error, &l);
    if (!l.failure && out.size() == before) {
      // No debug information: the name from the symbol table, when it has one.
      out.push_back(frame_info{{}, 0, {}, l.address});
      if (state) ::backtrace_syminfo(state, l.address, on_syminfo, on_error, &l);
    }
    if (l.failure) std::rethrow_exception(l.failure);
  }
  return out;
}

std::string short_name(std::string_view full) {
  if (full.empty()) return "???";
  if (auto p = full.rfind('/'); p != std::string_view::npos) full.remove_prefix(p + 1);
  if (auto p = full.find('.'); p != std::string_view::npos) full.remove_prefix(p + 1);
  std::string out;
  out.reserve(full.size());
  static constexpr std::string_view middle_dot = "\xC2\xB7";
  for (std::size_t i = 0; i < full.size();) {
    if (full.substr(i, 2) == middle_dot) {
      out += '.';
      i += 2;
    } else {
      out += full[i++];
    }
  }
  return out;
}

namespace {

// Reads `path` whole and cuts it at every line feed; false when it cannot be read.
bool read_lines(const std::string& path, std::vector<std::string>& lines) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string all;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  lines.clear();
  std::size_t start = 0;
  while (true) {
    std::size_t lf = all.find('\n', start);
    if (lf == std::string::npos) {
      lines.push_back(all.substr(start));
      break;
    }
    lines.push_back(all.substr(start, lf - start));
    start = lf + 1;
  }
  return true;
}

}  // namespace

std::string stack_text(const std::vector<frame_info>& frames) {
  std::string out;
  std::string current_path;
  std::vector<std::string> lines;
  bool have_file = false;
  for (const frame_info& f : frames) {
    const std::string& path = f.file.empty() ? std::string("???") : f.file;
    char addr[24];
    std::snprintf(addr, sizeof addr, "%jx", static_cast<std::uintmax_t>(f.address));
    out += path;
    out += ':';
    out += std::to_string(f.line);
    out += " (0x";
    out += addr;
    out += ")\n";
    if (f.file.empty()) continue;
    if (!have_file || f.file != current_path) {
      std::vector<std::string> fresh;
      if (!read_lines(f.file, fresh)) continue;
      lines.swap(fresh);
      current_path = f.file;
      have_file = true;
    }
    out += '\t';
    out += short_name(f.function);
    out += ": ";
    if (f.line >= 1 && f.line <= lines.size()) out += text::trim_unicode_space(lines[f.line - 1]);
    else out += "???";
    out += '\n';
  }
  return out;
}

}  // namespace router
