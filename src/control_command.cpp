/*
 * Parses and formats the control line's commands. A line must be valid UTF-8; it is trimmed, split
 * at single spaces, and must then be exactly KEYFRAME, PAUSE, RESUME or CROP with two sides in
 * range. format_control_command writes the same texts, so a formatted command whose sides are in
 * range parses back to itself.
 */
#include "src/control_command.hpp"

#include <cstddef>
#include <limits>
#include <vector>

#include "src/unicode_text.hpp"

namespace window_share {
namespace {

// An unsigned 32-bit decimal: an optional '+', then one or more ASCII digits.
std::optional<std::uint32_t> parse_u32(std::string_view token) {
  // A lone '+' leaves an empty token, which fails below.
  if (token.starts_with('+')) token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // The bound is checked after each digit in 64 bits, so the value cannot wrap: 4294967296 fails
    // at its last digit.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> parse_crop_side(std::string_view token) {
  const auto value = parse_u32(token);
  if (!value || *value < kMinCropSide || *value > kMaxCropSide) return std::nullopt;
  return value;
}

// Splits at every single space, so two spaces in a row give an empty token. No command has more
// than three tokens, so splitting stops after the fourth.
std::vector<std::string_view> split_at_spaces(std::string_view text) {
  std::vector<std::string_view> tokens;
  // Example: "CROP 10 20 30 40" gives CROP, 10, 20 and 30, dropping the rest; four tokens match no
  // command.
  while (tokens.size() < 4) {
    const std::size_t space = text.find(' ');
    tokens.push_back(text.substr(0, space));
    if (space == std::string_view::npos) return tokens;
    text.remove_prefix(space + 1);
  }
  return tokens;
}

}  // namespace

std::optional<ControlCommand> parse_control_command(std::string_view line) {
  if (!unicode_text::is_valid_utf8(line)) return std::nullopt;
  const auto tokens = split_at_spaces(unicode_text::trim_white_space(line));
  // The split always yields at least one token, so front() is safe here; an empty line gives one
  // empty token, which matches no word.
  const std::string_view word = tokens.front();
  if (tokens.size() == 1) {
    if (word == "KEYFRAME") return Keyframe{};
    if (word == "PAUSE") return Pause{};
    if (word == "RESUME") return Resume{};
    return std::nullopt;
  }
  // "CROP 10  20" has an empty third token and fails, and "CROP 1 100" fails because 1 is below
  // kMinCropSide.
  if (word == "CROP" && tokens.size() == 3) {
    const auto width = parse_crop_side(tokens[1]);
    const auto height = parse_crop_side(tokens[2]);
    if (width && height) return Crop{*width, *height};
  }
  return std::nullopt;
}

std::optional<ControlCommand> parse_control_command(std::span<const std::uint8_t> line) {
  // The bytes are viewed as chars unchanged; the UTF-8 check happens in the string_view overload.
  return parse_control_command(
      std::string_view(reinterpret_cast<const char*>(line.data()), line.size()));
}

std::string format_control_command(const ControlCommand& command) {
  struct Format {
    std::string operator()(const Keyframe&) const { return "KEYFRAME"; }
    std::string operator()(const Crop& crop) const {
      return "CROP " + std::to_string(crop.width) + " " + std::to_string(crop.height);
    }
    std::string operator()(const Pause&) const { return "PAUSE"; }
    std::string operator()(const Resume&) const { return "RESUME"; }
  };
  return std::visit(Format{}, command);
}

bool is_valid_window_marker(std::string_view text) {
  if (text.size() < 16 || text.size() > 64) return false;
  for (const char c : text) {
    const bool allowed = c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                         (c >= 'a' && c <= 'z');
    if (!allowed) return false;
  }
  return true;
}

}  // namespace window_share
