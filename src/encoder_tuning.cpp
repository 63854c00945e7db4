#include "src/encoder_tuning.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace windows_encoder {

H264Settings h264_settings(std::uint32_t fps) {
  return H264Settings{
      .max_in_flight = 2,
      .b_frames = 0,
      .gop_size = std::max<std::uint32_t>(fps, 1),
      .quality_vs_speed = 33,
      .low_latency = true,
  };
}

std::chrono::nanoseconds pacing_interval(std::uint32_t fps) {
  const double seconds = 1.0 / static_cast<double>(std::max<std::uint32_t>(fps, 1));
  // Round the exact value of the double, not a product that was itself rounded: seconds is
  // mantissa * 2^exponent with a 53-bit mantissa, and mantissa * 10^9 fits in 128 bits.
  int exponent = 0;
  const double fraction = std::frexp(seconds, &exponent);
  const auto mantissa = static_cast<unsigned __int128>(std::ldexp(fraction, 53));
  exponent -= 53;
  const unsigned __int128 scaled = mantissa * 1000000000u;
  // seconds <= 1, so the exponent is negative and the shift divides.
  const int shift = -exponent;
  unsigned __int128 whole = scaled >> shift;
  const unsigned __int128 rest = scaled - (whole << shift);
  const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
  if (rest > half || (rest == half && (whole & 1) != 0)) ++whole;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(whole));
}

std::optional<EncoderLatencySummary> encoder_latency_summary(std::span<const std::uint64_t> samples,
                                                             std::uint64_t in_flight_max) {
  if (samples.empty()) return std::nullopt;
  std::vector<std::uint64_t> sorted(samples.begin(), samples.end());
  std::ranges::sort(sorted);
  const std::size_t n = sorted.size();
  // Index ceil(n * percent / 100) - 1, which is at least 0 for n >= 1.
  const auto rank = [n](std::size_t percent) { return (n * percent + 99) / 100 - 1; };
  return EncoderLatencySummary{sorted[rank(50)], sorted[rank(95)], in_flight_max};
}

std::string format_encoder_latency_summary(const EncoderLatencySummary& summary) {
  return "encoder_latency p50_ms=" + std::to_string(summary.p50) +
         " p95_ms=" + std::to_string(summary.p95) +
         " in_flight_max=" + std::to_string(summary.in_flight_max);
}

}  // namespace windows_encoder
