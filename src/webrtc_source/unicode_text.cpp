/*
 * Validates and scans UTF-8 text. A private decoder reads one code point at a time and rejects
 * malformed, overlong, surrogate and out-of-range sequences, and the public functions walk the
 * text with it. first_invalid_utf8 stops at the first rejected sequence. The splitter and the
 * underscore replacer instead step over a rejected sequence one byte at a time and treat that byte
 * as non-space, so they never fail on bad input.
 */
#include "src/webrtc_source/unicode_text.hpp"

namespace webrtc_source {
namespace {

// Decodes one UTF-8 sequence at `at`; nullopt when it is malformed, overlong, a surrogate or
// beyond U+10FFFF. `length` receives its byte count.
std::optional<char32_t> decode(std::string_view text, std::size_t at, std::size_t& length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  // ASCII bytes decode to themselves with no further checks.
  if (lead < 0x80) {
    length = 1;
    return lead;
  }
  char32_t value = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  // The length check comes before any continuation byte is read, so a lead byte near the end of
  // the text cannot index past it.
  if (at + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    // For E2 82 AC the value starts at 0x2, becomes (0x2<<6)|0x02 = 0x82, then (0x82<<6)|0x2C =
    // 0x20AC.
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  // C0 80 decodes to 0, which is below the two-byte minimum of 0x80, so it is rejected as
  // overlong.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t length = 0;
    if (!decode(text, at, length)) return at;
    at += length;
  }
  return std::nullopt;
}

std::vector<std::string_view> split_unicode_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t at = 0;
  std::size_t start = 0;
  bool in_piece = false;
  while (at < text.size()) {
    std::size_t length = 1;
    const auto c = decode(text, at, length);
    const bool space = c && is_unicode_white_space(*c);
    // A failed decode may already have set length to 2–4, so it is reset here to resume at the
    // very next byte.
    if (!c) length = 1;
    if (space && in_piece) {
      pieces.push_back(text.substr(start, at - start));
      in_piece = false;
    } else if (!space && !in_piece) {
      start = at;
      in_piece = true;
    }
    at += length;
  }
  if (in_piece) pieces.push_back(text.substr(start));
  return pieces;
}

std::string underscore_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t length = 1;
    const auto c = decode(text, at, length);
    if (!c) length = 1;
    if (c && is_unicode_white_space(*c)) {
      out += '_';
    } else {
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

}  // namespace webrtc_source
