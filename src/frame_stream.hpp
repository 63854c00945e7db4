#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "src/byte_writer.hpp"
#include "src/error.hpp"

// The encoder frame stream on the helper's standard output: frames back to back, each a
// 24-byte little-endian header (magic, payload length, capture time in nanoseconds since the
// Unix epoch, flags) followed by one Annex B access unit.
namespace windows_encoder {

inline constexpr std::array<std::uint8_t, 8> kFrameMagic = {'Q', 'V', 'R', 'N', '2', '6', '4', '1'};
inline constexpr std::size_t kFrameHeaderSize = 24;
inline constexpr std::size_t kMaxFramePayload = 16777216;
inline constexpr std::uint32_t kKeyframeFlag = 1u << 0;

namespace detail {
// The writer behind `write_frame`, given the capture time split into whole seconds since the
// epoch (negative before it) and the nanoseconds within that second.
Result<void> write_frame_split(ByteWriter& out, std::chrono::seconds since_epoch,
                               std::chrono::nanoseconds subsecond, bool keyframe,
                               std::span<const std::uint8_t> payload);
}  // namespace detail

// Writes one whole frame, header then payload, and does not flush. The caller holds `out` for
// the whole frame so that nothing else lands between its pieces. A payload of 0 or more than
// 16 MiB, or a capture time before the epoch or beyond 64 bits of nanoseconds, fails before
// anything is written; a failed write is passed on as it is and may leave part of the frame.
template <class Duration>
  requires std::integral<typename Duration::rep>
Result<void> write_frame(ByteWriter& out, std::chrono::sys_time<Duration> capture_time,
                         bool keyframe, std::span<const std::uint8_t> payload) {
  const auto since_epoch = capture_time.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto subsecond =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  return detail::write_frame_split(out, seconds, subsecond, keyframe, payload);
}

// True exactly for "KEYFRAME\n" and "KEYFRAME\r\n".
bool is_keyframe_request(std::string_view line);
bool is_keyframe_request(std::span<const std::uint8_t> line);

}  // namespace windows_encoder
