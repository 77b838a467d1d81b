#include "router/stacktrace.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

// The backtrace backend: symbols and lines come from the DWARF data through libbacktrace.
#include <boost/stacktrace.hpp>

#include "router/clientip.hpp"  // trim_unicode_space

namespace router {

namespace {

// The last throw of this thread: the thrown object and the code addresses of its frames.
// Trivially constructible, so the hook touches it without any thread-local initialisation.
struct throw_record {
  void* object;
  std::size_t count;
  std::uintptr_t pcs[throw_frames::capacity];
};
thread_local throw_record t_last;

struct unwind_walk {
  throw_record* rec;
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

using cxa_throw_fn = void (*)(void*, std::type_info*, void (*)(void*));
std::atomic<cxa_throw_fn> g_real_throw{nullptr};

[[noreturn]] void hook_failed(const char* what) {
  const char* head = "pong: exception hook: ";
  ssize_t ignored = ::write(2, head, std::strlen(head));
  ignored = ::write(2, what, std::strlen(what));
  ignored = ::write(2, "\n", 1);
  (void)ignored;
  std::abort();
}

// The exception object an exception_ptr refers to (the library keeps exactly that pointer).
void* object_of(const std::exception_ptr& e) noexcept {
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  void* p = nullptr;
  std::memcpy(&p, static_cast<const void*>(&e), sizeof p);
  return p;
}

}  // namespace

}  // namespace router

// Every C++ throw in the program lands here first (the executable's definition comes before the
// C++ runtime's in symbol lookup). The frames are recorded, then the throw goes on to the next
// definition: the C++ runtime's, or the sanitizer runtime's wrapper of it, which forwards there.
namespace __cxxabiv1 {
extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  router::throw_record& rec = router::t_last;
  rec.object = object;
  rec.count = 0;
  router::unwind_walk walk{&rec, 1};  // the first frame is this hook
  _Unwind_Backtrace(router::collect_frame, &walk);

  router::cxa_throw_fn real = router::g_real_throw.load(std::memory_order_acquire);
  if (real == nullptr) {
    real = reinterpret_cast<router::cxa_throw_fn>(::dlsym(RTLD_NEXT, "__cxa_throw"));
    if (real == nullptr) router::hook_failed("no __cxa_throw after the program's own");
    if (real == &__cxa_throw) router::hook_failed("__cxa_throw resolves to the hook itself");
    router::g_real_throw.store(real, std::memory_order_release);
  }
  real(object, type, destroy);
  __builtin_unreachable();
}

// Every exception object is made here, thrown or not (std::make_exception_ptr makes one without a
// throw). A new object at the address of the recorded one means the recorded one is gone: its
// frames must not be shown for the newcomer.
extern "C" void* __cxa_allocate_exception(std::size_t size) noexcept {
  using alloc_fn = void* (*)(std::size_t) noexcept;
  static std::atomic<alloc_fn> real_alloc{nullptr};
  alloc_fn real = real_alloc.load(std::memory_order_acquire);
  if (real == nullptr) {
    real = reinterpret_cast<alloc_fn>(::dlsym(RTLD_NEXT, "__cxa_allocate_exception"));
    if (real == nullptr) router::hook_failed("no __cxa_allocate_exception after the program's own");
    if (real == &__cxa_allocate_exception) router::hook_failed("__cxa_allocate_exception resolves to the hook itself");
    real_alloc.store(real, std::memory_order_release);
  }
  void* object = real(size);
  router::throw_record& rec = router::t_last;
  if (object == rec.object) {
    rec.object = nullptr;
    rec.count = 0;
  }
  return object;
}
}  // namespace __cxxabiv1

namespace router {

throw_frames thrown_frames(const std::exception_ptr& e) noexcept {
  throw_frames out;
  const throw_record& rec = t_last;
  if (!e || rec.object != object_of(e)) return out;
  out.count = rec.count;
  for (std::size_t i = 0; i < rec.count; ++i) out.pcs[i] = rec.pcs[i];
  return out;
}

namespace {

struct pc_lookup {
  std::vector<frame_info>* out;
  std::uintptr_t address;
};

int on_pcinfo(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  auto* l = static_cast<pc_lookup*>(data);
  if (file == nullptr && function == nullptr) return 0;
  frame_info f;
  if (file) f.file = file;
  if (line > 0) f.line = static_cast<std::size_t>(line);
  if (function) f.function = boost::core::demangle(function);
  f.address = l->address;
  l->out->push_back(std::move(f));
  return 0;
}

void on_error(void*, const char*, int) {}

}  // namespace

std::vector<frame_info> symbolize(const throw_frames& frames) {
  std::vector<frame_info> out;
  ::backtrace_state* state =
      boost::stacktrace::detail::construct_state(boost::stacktrace::detail::program_location());
  for (std::size_t i = 0; i < frames.count; ++i) {
    std::uintptr_t pc = frames.pcs[i];
    std::size_t before = out.size();
    pc_lookup l{&out, pc};
    // Inlined calls are reported innermost first, each as a frame of its own.
    if (state) ::backtrace_pcinfo(state, pc, on_pcinfo, on_error, &l);
    if (out.size() == before) {
      frame_info f;
      f.function = boost::stacktrace::frame(reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(pc)).name();
      f.address = pc;
      out.push_back(std::move(f));
    }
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
    if (f.line >= 1 && f.line <= lines.size()) out += trim_unicode_space(lines[f.line - 1]);
    else out += "???";
    out += '\n';
  }
  return out;
}

}  // namespace router
