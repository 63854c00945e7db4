#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "src/error.hpp"

namespace platform::media {

// Failure codes of the media layer. They keep the 32-bit shape of the codes that the helper
// prints after a platform message, so callers format both the same way.
enum class MediaCode : std::uint32_t {
  unexpected = 0x8000FFFF,
  not_implemented = 0x80004001,
  failed = 0x80004005,
  invalid_argument = 0x80070057,
  out_of_memory = 0x8007000E,
  invalid_type = 0xC00D36B4,
  not_accepting = 0xC00D36B5,
  not_initialized = 0xC00D36B6,
  no_sample = 0xC00D36C5,
  shut_down = 0xC00D3E85,
  buffer_too_small = 0x8007007A,
};

// "<text> (0xXXXXXXXX)": the form in which the helper shows a platform error.
std::string format_media_error(MediaCode code, std::string_view text);
Error media_error(MediaCode code, std::string_view text);
inline std::unexpected<Error> media_fail(MediaCode code, std::string_view text) {
  return std::unexpected(media_error(code, text));
}

}  // namespace platform::media
