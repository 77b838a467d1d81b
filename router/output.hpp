#pragma once
// Standard output, the standard writer: one lock for the whole process, so that log lines and
// notices of concurrent requests never mix, and text held per thread while serving, so that a
// worker's lines of one round go out in one write, each line whole, before their answers.
#include <string>
#include <string_view>

namespace router {

// Writes all of `text` to standard output under the output lock (or holds it, see below);
// failures are ignored.
void write_stdout(std::string_view text) noexcept;
// From now on, text for standard output is held per thread until flush_stdout() on that thread
// (the server calls it before it sends answers, so every line still precedes its answer).
void hold_stdout() noexcept;
// Writes what this thread holds for standard output in one write under the output lock.
void flush_stdout() noexcept;
// Where this thread holds its text for standard output while output is held (text appended
// there goes out with the next flush_stdout()); null when it is not held.
std::string* held_stdout() noexcept;

}  // namespace router
