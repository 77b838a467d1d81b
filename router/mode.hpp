#pragma once
// The framework's mode, read once from PONG_MODE when the process loads, and the debug notices
// that only "debug" mode prints.
#include <initializer_list>
#include <string>
#include <string_view>

#include "router/format.hpp"

namespace router {

enum class mode { debug, release, test };

// The environment variable that selects the mode.
inline constexpr const char* mode_env = "PONG_MODE";
// In front of every debug notice and of the serving-error line.
inline constexpr std::string_view debug_tag = "[pong-debug] ";

mode current_mode() noexcept;
bool is_debug() noexcept;
// Selects the mode from within the program (before the engine is built).
void set_mode(mode m) noexcept;

// Writes all of `text` to standard output (the standard writer) under the process-wide output
// lock, so that concurrent log lines and notices never mix; failures are ignored.
void write_stdout(std::string_view text) noexcept;
// From now on, text for standard output is held per thread until flush_stdout() on that thread
// (the server calls it before it sends answers, so every line still precedes its answer).
void hold_stdout() noexcept;
// Writes what this thread holds for standard output in one write under the output lock.
void flush_stdout() noexcept;
// Where this thread holds its text for standard output while output is held (text appended
// there goes out with the next flush_stdout()); null when it is not held.
std::string* held_stdout() noexcept;

// In "debug" mode: the tag, `format` filled with `args`, a line feed unless the format ends in
// one, as one write to standard output. Otherwise nothing.
void debug_print(std::string_view format, std::initializer_list<fmt_arg> args = {});

}  // namespace router
