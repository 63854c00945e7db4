#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Small UTF-8 helpers for texts that come from outside the process (control lines, window and
// display names). Validity follows the standard: no overlong forms, no surrogates, nothing
// above U+10FFFF.
namespace unicode_text {

bool is_valid_utf8(std::string_view text);

// The byte length of the valid UTF-8 character at the start of `text`; 0 when the text is
// empty or does not begin with one.
std::size_t leading_character_length(std::string_view text);

// True for the code points with the Unicode White_Space property.
bool is_white_space(char32_t code_point);

// `text` without leading and trailing Unicode white space. Trimming stops at the first byte
// that does not begin a valid white-space character, so invalid UTF-8 is never cut into.
std::string_view trim_white_space(std::string_view text);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

}  // namespace unicode_text
