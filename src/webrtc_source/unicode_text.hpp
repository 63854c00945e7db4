#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webrtc_source {

// Characters with the Unicode White_Space property.
bool is_unicode_white_space(char32_t code_point);

// Position of the first byte that is not part of a valid UTF-8 sequence, or nullopt.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);

// Splits valid UTF-8 at runs of Unicode white space; no empty pieces.
std::vector<std::string_view> split_unicode_white_space(std::string_view text);

// Each white-space character becomes one '_'; bytes of invalid UTF-8 stay as they are.
std::string underscore_white_space(std::string_view text);

}  // namespace webrtc_source
