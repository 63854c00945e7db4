#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

// Device-free tuning of the helper's hardware H.264 encoder and the latency summary of its
// timing lines.
namespace windows_encoder {

struct H264Settings {
  std::size_t max_in_flight;
  std::uint32_t b_frames;
  std::uint32_t gop_size;
  std::uint32_t quality_vs_speed;
  bool low_latency;
};

// Low latency, no B-pictures, a group of pictures per second of video.
H264Settings h264_settings(std::uint32_t fps);

// The mailbox's pacing interval: 1.0 / fps seconds rounded to the nearest nanosecond, ties to
// even (33333333 ns at 30 fps). A rate of 0 is taken as 1, as for the group of pictures.
std::chrono::nanoseconds pacing_interval(std::uint32_t fps);

struct EncoderLatencySummary {
  std::uint64_t p50;
  std::uint64_t p95;
  std::uint64_t in_flight_max;
  bool operator==(const EncoderLatencySummary&) const = default;
};

// The nearest-rank 50th and 95th percentiles of `samples` (left as they are); none without
// samples.
std::optional<EncoderLatencySummary> encoder_latency_summary(std::span<const std::uint64_t> samples,
                                                             std::uint64_t in_flight_max);

// "encoder_latency p50_ms=<p50> p95_ms=<p95> in_flight_max=<n>", without a newline.
std::string format_encoder_latency_summary(const EncoderLatencySummary& summary);

}  // namespace windows_encoder
