/*
 * Builds the 24-byte frame header in a local array and writes it through the ByteWriter followed
 * by the payload, only once every input check has passed; also matches the text line that asks for
 * a keyframe.
 */
#include "src/frame_stream.hpp"

#include <algorithm>

namespace windows_encoder {
namespace {

// Fills exactly `at.size()` bytes, lowest byte first; any higher bits of `value` are dropped, so
// callers pass a span wide enough for the value.
void put_le(std::span<std::uint8_t> at, std::uint64_t value) {
  for (auto& byte : at) {
    byte = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
}

}  // namespace

namespace detail {

Result<void> write_frame_split(ByteWriter& out, std::chrono::seconds since_epoch,
                               std::chrono::nanoseconds subsecond, bool keyframe,
                               std::span<const std::uint8_t> payload) {
  if (payload.empty() || payload.size() > kMaxFramePayload) return fail("invalid frame size");
  if (since_epoch.count() < 0) return fail("capture time predates Unix epoch");
  std::uint64_t nanos;
  // The seconds come from a floor, so `subsecond` is in [0, 1e9) and the sum is the exact
  // nanosecond count; for example 1.5 s after the epoch gives 1500000000.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(since_epoch.count()),
                             std::uint64_t{1000000000}, &nanos) ||
      __builtin_add_overflow(nanos, static_cast<std::uint64_t>(subsecond.count()), &nanos)) {
    return fail("capture timestamp is too large");
  }

  std::array<std::uint8_t, kFrameHeaderSize> header;
  const std::span<std::uint8_t> fields(header);
  std::ranges::copy(kFrameMagic, header.begin());
  // Offsets follow the header layout: magic at 0-7, length at 8-11, time at 12-19, flags at 20-23;
  // the 16 MiB payload limit fits in four bytes.
  put_le(fields.subspan(8, 4), payload.size());
  put_le(fields.subspan(12, 8), nanos);
  put_le(fields.subspan(20, 4), keyframe ? kKeyframeFlag : 0);
  // A failed header write returns at once, so no payload follows a partial header.
  if (auto written = out.write_all(header); !written) return written;
  return out.write_all(payload);
}

}  // namespace detail

bool is_keyframe_request(std::string_view line) {
  return line == "KEYFRAME\n" || line == "KEYFRAME\r\n";
}

// Reads the bytes as characters without copying, so both overloads share one comparison.
bool is_keyframe_request(std::span<const std::uint8_t> line) {
  return is_keyframe_request(
      std::string_view(reinterpret_cast<const char*>(line.data()), line.size()));
}

}  // namespace windows_encoder
