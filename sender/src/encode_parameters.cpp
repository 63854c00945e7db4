/*
 * Chooses the encoding size, frame rate and bitrate from a command-line request and the receiver's
 * limits, and formats two log lines about the choice. choose_encode_parameters either passes the
 * request through or scales it into the limits. It then calls default_bitrate on the final size
 * unless a bitrate was asked for.
 */
#include "sender/src/encode_parameters.hpp"

#include <cstdio>
#include <limits>

#include "sender/src/sanitize.hpp"

namespace pairing {

namespace {

constexpr std::uint32_t kDefaultFps = 30;

// 0 and 1 are kept as they are. Otherwise the low bit is cleared: 1281 gives 1280.
std::uint32_t round_down_to_even(std::uint32_t value) {
  return value < 2 ? value : value & ~std::uint32_t{1};
}

}  // namespace

// Works in 64 bits and divides rounding up. For 1280 by 720, 921600 × 12,000,000 / 2,073,600 =
// 5,333,333.3, which gives 5,333,334. Zero pixels give 0.
std::uint32_t default_bitrate(std::uint32_t width, std::uint32_t height) {
  constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t rate_at_1080p = 12'000'000;
  constexpr std::uint64_t pixels_at_1080p = 1920 * 1080;
  const std::uint64_t pixels = std::uint64_t{width} * height;
  // Two 32-bit sides can exceed largest / 12,000,000, so the product saturates instead of
  // wrapping. The result is then clamped to the 32-bit range.
  const std::uint64_t product =
      pixels != 0 && pixels > largest / rate_at_1080p ? largest : pixels * rate_at_1080p;
  const std::uint64_t rate =
      product / pixels_at_1080p + (product % pixels_at_1080p != 0 ? 1 : 0);
  return rate > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                          : static_cast<std::uint32_t>(rate);
}

EncodeParameters choose_encode_parameters(const EncodeRequest& request,
                                          const ReceiverLimits& limits) {
  EncodeParameters chosen;
  const bool limited = limits.max_width.value_or(0) > 0 && limits.max_height.value_or(0) > 0 &&
                       limits.max_fps.value_or(0) > 0;
  // Without all three limits above zero, the request passes unchanged, the frame rate defaults to
  // 30, and limits_applied stays false.
  if (!limited) {
    chosen.width = request.width;
    chosen.height = request.height;
    chosen.fps = request.fps.value_or(kDefaultFps);
  } else {
    const std::uint64_t w = request.width;
    const std::uint64_t h = request.height;
    const std::uint64_t max_w = *limits.max_width;
    const std::uint64_t max_h = *limits.max_height;
    std::uint64_t width = w;
    std::uint64_t height = h;
    // Scales only when a side is over its limit. Cross-multiplying picks the tighter side without
    // division. For 3840×2160 into 1920×1200, 4,147,200 ≤ 4,608,000, so the width is 1920 and the
    // height is 2160·1920/3840 = 1080. Quotients floor before being made even.
    if (w > max_w || h > max_h) {
      // A side over its limit is never 0, so neither quotient divides by zero.
      if (h * max_w <= w * max_h) {
        width = max_w;
        height = h * max_w / w;
      } else {
        width = w * max_h / h;
        height = max_h;
      }
    }
    chosen.width = round_down_to_even(static_cast<std::uint32_t>(width));
    chosen.height = round_down_to_even(static_cast<std::uint32_t>(height));
    // A requested rate is kept only if it is within the limit; otherwise, or when none was asked,
    // the limit is used.
    chosen.fps = request.fps && *request.fps <= *limits.max_fps ? *request.fps : *limits.max_fps;
    chosen.limits_applied = true;
  }
  chosen.bitrate = request.bitrate.value_or(default_bitrate(chosen.width, chosen.height));
  return chosen;
}

// Offered names are joined with commas and sanitized as a whole; an empty list reads "none". The
// level is printed as six zero-padded hex digits.
std::string profile_line(std::span<const std::string> offered_profiles) {
  std::string offered;
  if (offered_profiles.empty()) {
    offered = "none";
  } else {
    std::string joined;
    for (std::size_t i = 0; i < offered_profiles.size(); ++i) {
      if (i > 0) joined += ',';
      joined += offered_profiles[i];
    }
    offered = sender::sanitize(joined);
  }
  char level[16];
  std::snprintf(level, sizeof level, "%06x", static_cast<unsigned>(kProfileLevelId));
  return "h264_profile selected=" + std::string(kProfileName) + " profile_level_id=" + level +
         " offered=" + offered;
}

// Missing limits print as 0.
std::string receiver_caps_line(const ReceiverLimits& limits, const EncodeParameters& chosen) {
  return "receiver_caps max=" + std::to_string(limits.max_width.value_or(0)) + "x" +
         std::to_string(limits.max_height.value_or(0)) + "@" +
         std::to_string(limits.max_fps.value_or(0)) + " encode=" + std::to_string(chosen.width) +
         "x" + std::to_string(chosen.height) + "@" + std::to_string(chosen.fps);
}

}  // namespace pairing
