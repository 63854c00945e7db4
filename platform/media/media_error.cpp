/*
 * Builds media errors whose message is the text followed by the 32-bit code in hexadecimal, such
 * as "text (0x80004005)".
 */
#include "platform/media/media_error.hpp"

#include <cstdio>

namespace platform::media {

std::string format_media_error(MediaCode code, std::string_view text) {
  char hex[16];
  // "0x" plus eight zero-padded digits and the terminator fit in 16 bytes.
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
  std::string out(text);
  out += " (";
  out += hex;
  out += ')';
  return out;
}

Error media_error(MediaCode code, std::string_view text) {
  return Error{format_media_error(code, text), std::nullopt};
}

}  // namespace platform::media
