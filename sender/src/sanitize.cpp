#include "sender/src/sanitize.hpp"

namespace sender {

namespace {

constexpr std::size_t kMaxCharacters = 80;

bool keeps(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '=' || c == '_';
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The byte length of the UTF-8 character that starts `text`, 1 for a byte that starts none.
std::size_t utf8_character_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 1;
  for (std::size_t i = 2; i < length; ++i) {
    if (!is_continuation(byte(i))) return 1;
  }
  return length;
}

}  // namespace

std::string sanitize(std::string_view text) {
  std::string clean;
  for (std::size_t count = 0; count < kMaxCharacters && !text.empty(); ++count) {
    const std::size_t length = utf8_character_length(text);
    clean.push_back(length == 1 && keeps(text[0]) ? text[0] : '_');
    text.remove_prefix(length);
  }
  return clean;
}

}  // namespace sender
