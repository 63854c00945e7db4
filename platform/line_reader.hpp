#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace platform {

// The longest line the readers below keep; no line any of our programs writes comes near it.
inline constexpr std::size_t kLongestLine = 64 * 1024;

// Reads `fd` (which stays open) through an 8192-byte buffer until its end or its first read
// failure, and hands each line to `on_line` with its "\n"; a last line without one is handed
// over too. A line longer than `longest` bytes is skipped whole, so that a writer without line
// ends cannot fill our memory.
void read_lines(int fd, const std::function<void(std::string_view line)>& on_line,
                std::size_t longest = kLongestLine);

// `line` without its "\n" and a "\r" before it.
std::string_view without_line_end(std::string_view line);

}  // namespace platform
