#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pairing {

// The one H.264 profile the sender encodes, whatever the receiver offers.
inline constexpr std::string_view kProfileName = "baseline";
inline constexpr std::uint32_t kProfileLevelId = 0x42e01f;

// The receiver's limits from its pairing grant. They apply only when all three are present and
// above zero.
struct ReceiverLimits {
  std::optional<std::uint32_t> max_width;
  std::optional<std::uint32_t> max_height;
  std::optional<std::uint32_t> max_fps;
};

struct EncodeParameters {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate = 0;  // bits per second
  bool limits_applied = false;

  bool operator==(const EncodeParameters&) const = default;
};

// What was asked on the command line.
struct EncodeRequest {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::uint32_t> fps;
  std::optional<std::uint32_t> bitrate;
};

// Scales the request down into the limits keeping its aspect ratio (even sides), caps the frame
// rate, and takes the bitrate from the pixel count unless one was asked for.
EncodeParameters choose_encode_parameters(const EncodeRequest& request,
                                          const ReceiverLimits& limits);

// 12 Mbit/s at 1920 by 1080 and in proportion to the pixel count elsewhere, rounded up.
std::uint32_t default_bitrate(std::uint32_t width, std::uint32_t height);

// "h264_profile selected=... profile_level_id=42e01f offered=..." without line end.
std::string profile_line(std::span<const std::string> offered_profiles);

// "receiver_caps max=WxH@F encode=WxH@F" without line end; only when limits applied.
std::string receiver_caps_line(const ReceiverLimits& limits, const EncodeParameters& chosen);

}  // namespace pairing
