/*
 * Validates, trims and repairs UTF-8 through one decoder, decode_at, which every other function
 * calls at each character position. The decoder accepts only shortest forms of Unicode scalar
 * values, so validation, trimming and repair agree on where characters begin and end. All the work
 * is on byte offsets into std::string_view, and trim_white_space returns a view into its argument,
 * which must outlive it.
 */
#include "src/unicode_text.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace unicode_text {
namespace {

struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// Decodes the character that starts at `at`, or nothing when the bytes there are not valid.
std::optional<Decoded> decode_at(std::string_view text, std::size_t at) {
  // The byte cast keeps values at or above 0x80 from reading as negative chars; callers must pass
  // `at` below `text.size()`.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) return Decoded{lead, 1};
  std::size_t length;
  char32_t code_point;
  char32_t minimum;
  // C0 and C1 are left out because they could only start overlong two-byte forms; 0x80-0xBF as a
  // lead and F5-FF fall to the rejection.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code_point = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code_point = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code_point = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  // A sequence cut short by the end of the text is invalid, not read past the end.
  if (text.size() - at < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t next = byte(at + i);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    code_point = (code_point << 6) | (next & 0x3F);
  }
  // `minimum` rejects overlong forms, such as E0 80 80 decoding to 0, and the upper bound rejects
  // F4 90 and above.
  if (code_point < minimum || code_point > 0x10FFFF) return std::nullopt;
  // Surrogate halves encoded on their own are not scalar values.
  if (code_point >= 0xD800 && code_point <= 0xDFFF) return std::nullopt;
  return Decoded{code_point, length};
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  // Empty text is valid.
  for (std::size_t at = 0; at < text.size();) {
    const auto decoded = decode_at(text, at);
    if (!decoded) return false;
    at += decoded->length;
  }
  return true;
}

std::size_t leading_character_length(std::string_view text) {
  if (text.empty()) return 0;
  const auto decoded = decode_at(text, 0);
  return decoded ? decoded->length : 0;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Both loops stop at the first character that is invalid or not white space, so a text entirely of
// white space comes back empty.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto decoded = decode_at(text, begin);
    if (!decoded || !is_white_space(decoded->code_point)) break;
    begin += decoded->length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // A character is at most four bytes: find the start of the last one.
    std::size_t start = end - 1;
    // Stepping back over at most three continuation bytes, never before `begin`; for a trailing
    // U+00A0 (two bytes) `start` lands on its lead byte.
    while (start > begin && end - start < 4 &&
           (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const auto decoded = decode_at(text, start);
    // The decoded character must end exactly at `end`; otherwise the stray bytes are left in
    // place.
    if (!decoded || start + decoded->length != end || !is_white_space(decoded->code_point)) {
      break;
    }
    end = start;
  }
  return text.substr(begin, end - begin);
}

// Valid characters are copied byte for byte; each byte where decoding fails becomes one three-byte
// replacement, so a truncated two-byte prefix of a three-byte character yields two replacements,
// and the output can grow to three times the reserved size.
std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    if (const auto decoded = decode_at(text, at)) {
      out.append(text.substr(at, decoded->length));
      at += decoded->length;
    } else {
      out.append("\xEF\xBF\xBD");
      ++at;
    }
  }
  return out;
}

}  // namespace unicode_text
