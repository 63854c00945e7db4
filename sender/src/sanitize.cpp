#include "sender/src/sanitize.hpp"

#include <algorithm>

#include "src/unicode_text.hpp"

namespace sender {

namespace {

constexpr std::size_t kMaxCharacters = 80;

bool keeps(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '=' || c == '_';
}

}  // namespace

std::string sanitize(std::string_view text) {
  std::string clean;
  for (std::size_t count = 0; count < kMaxCharacters && !text.empty(); ++count) {
    // A byte that begins no valid character counts as one character of its own.
    const std::size_t length =
        std::max<std::size_t>(unicode_text::leading_character_length(text), 1);
    clean.push_back(length == 1 && keeps(text[0]) ? text[0] : '_');
    text.remove_prefix(length);
  }
  return clean;
}

}  // namespace sender
