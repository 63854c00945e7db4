#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

// The control line that steers the capture helper: one command per line, written by the sender
// and the native-messaging host, read by the helper and the sender.
namespace window_share {

struct Keyframe {
  bool operator==(const Keyframe&) const = default;
};

// The content size of a browser tab whose window is captured; each side from 2 to 16384.
struct Crop {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Crop&) const = default;
};

struct Pause {
  bool operator==(const Pause&) const = default;
};

struct Resume {
  bool operator==(const Resume&) const = default;
};

using ControlCommand = std::variant<Keyframe, Crop, Pause, Resume>;

inline constexpr std::uint32_t kMinCropSide = 2;
inline constexpr std::uint32_t kMaxCropSide = 16384;

// Parses the raw bytes of one line, with or without its line end. Nothing for anything that is
// not exactly one valid command.
std::optional<ControlCommand> parse_control_command(std::string_view line);
std::optional<ControlCommand> parse_control_command(std::span<const std::uint8_t> line);

// The command's text without a line end; writers append the line feed themselves.
std::string format_control_command(const ControlCommand& command);

// A window-title marker: 16 to 64 bytes, each an ASCII letter, digit or '-'.
bool is_valid_window_marker(std::string_view text);

}  // namespace window_share
