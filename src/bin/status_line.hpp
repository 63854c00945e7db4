#pragma once

#include <string_view>

namespace app {

// Prints one diagnostic line and a line feed on standard error in a single write, so that lines
// of different threads never interleave.
void print_status_line(std::string_view line);

}  // namespace app
