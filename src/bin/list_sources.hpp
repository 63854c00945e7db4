#pragma once

#include <string>

#include "platform/x11/connection.hpp"
#include "src/error.hpp"

namespace app {

// Prints the source listing of the displays and windows that can be captured as one line on
// standard output. Prints nothing when it fails.
Result<void> list_sources();

// The listing document of the X server behind `connection`, without a line end.
Result<std::string> source_listing(const platform::x11::Connection& connection);

}  // namespace app
