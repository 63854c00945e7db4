#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/bin/config.hpp"

namespace app {

// Applies one control line to the shared values and returns the status line it calls for
// (without line end), if any. Lines that are not commands change nothing.
std::optional<std::string> apply_control_line(std::string_view line, const SharedControls& controls);

// Applies every line read from `fd` until its end or a read error, printing the status lines on
// standard error. A last line without a line feed still counts; an overlong line is skipped.
void read_control_lines(int fd, const SharedControls& controls);

// Runs read_control_lines on standard input on a thread of its own that is never joined: the
// capture goes on after the input ends.
void start_control_reader(SharedControls controls);

}  // namespace app
