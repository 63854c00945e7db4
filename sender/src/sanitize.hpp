#pragma once

#include <string>
#include <string_view>

namespace sender {

// Makes a text safe for a key=value diagnostic value: its first 80 characters, each one that
// is not an ASCII letter, digit, '-', '=' or '_' turned into one '_'.
std::string sanitize(std::string_view text);

// Whether the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The byte length of the UTF-8 character that starts `text`, 1 for a byte that starts none.
std::size_t utf8_character_length(std::string_view text);

}  // namespace sender
