#pragma once

#include <string>
#include <string_view>

namespace sender {

// Makes a text safe for a key=value diagnostic value: its first 80 characters, each one that
// is not an ASCII letter, digit, '-', '=' or '_' turned into one '_'.
std::string sanitize(std::string_view text);

}  // namespace sender
