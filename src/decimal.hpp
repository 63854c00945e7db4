#pragma once

#include <cstdint>
#include <string_view>

#include "src/error.hpp"

// Unsigned decimal numbers as both programs' command lines take them: an optional leading '+',
// then ASCII digits only. The error texts are the whole message shown to the user.
namespace decimal {

Result<std::uint32_t> parse_u32(std::string_view text);
Result<std::uint64_t> parse_u64(std::string_view text);

}  // namespace decimal
