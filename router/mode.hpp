#pragma once
// The framework's mode, read once from PONG_MODE when the process loads, and the debug notices
// that only "debug" mode prints. Binding the writers at load opens any standard stream the
// process was started without on /dev/null.
#include <initializer_list>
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

// In "debug" mode: the tag, `format` filled with `args`, a line feed unless the format ends in
// one, as one write to standard output. Otherwise nothing.
void debug_print(std::string_view format, std::initializer_list<fmt_arg> args = {});

}  // namespace router
