/*
 * Tests the fixed H.264 encoder settings, the frame pacing interval, and the encoder latency
 * summary with its one-line text form.
 */
#include "src/encoder_tuning.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

using namespace windows_encoder;

// Only the group of pictures follows the frame rate, giving one key frame a second; a frame rate
// of 0 is treated as 1.
TEST(H264Settings, AreFixedButForTheGroupOfPictures) {
  for (auto [fps, gop] : {std::pair{0u, 1u}, {1u, 1u}, {30u, 30u}, {60u, 60u}}) {
    const H264Settings settings = h264_settings(fps);
    EXPECT_EQ(settings.gop_size, gop) << fps;
    EXPECT_EQ(settings.max_in_flight, 2u);
    EXPECT_EQ(settings.b_frames, 0u);
    EXPECT_EQ(settings.quality_vs_speed, 33u);
    EXPECT_TRUE(settings.low_latency);
  }
}

// The interval is one second divided by the frame rate, with 0 treated as 1. For example, 60 gives
// 16666666.67 ns, rounded to 16666667, and 4294967295 gives about 0.23 ns, rounded to 0.
TEST(PacingInterval, RoundsToTheNearestNanosecondTiesToEven) {
  const std::pair<std::uint32_t, std::int64_t> cases[] = {
      {1, 1'000'000'000}, {0, 1'000'000'000}, {25, 40'000'000},    {30, 33'333'333},
      {60, 16'666'667},   {7, 142'857'143},   {240, 4'166'667},
      // 1/1024 s is exactly 976562.5 ns: the tie goes to the even neighbour.
      {1024, 976'562},    {2048, 488'281},    {4'294'967'295, 0},
  };
  for (auto [fps, nanos] : cases) {
    EXPECT_EQ(pacing_interval(fps).count(), nanos) << fps;
  }
}

// Empty samples give no summary. Otherwise percentiles come from a sorted copy by nearest rank, so
// for 1..20 p50 is 10 and p95 is 19, and the caller's vector keeps its order.
TEST(EncoderLatencySummary, TakesNearestRankPercentiles) {
  EXPECT_EQ(encoder_latency_summary({}, 2), std::nullopt);

  const std::vector<std::uint64_t> one = {42};
  EXPECT_EQ(encoder_latency_summary(one, 2), (EncoderLatencySummary{42, 42, 2}));

  const std::vector<std::uint64_t> two = {7, 3};
  EXPECT_EQ(encoder_latency_summary(two, 0), (EncoderLatencySummary{3, 7, 0}));
  EXPECT_EQ(two, (std::vector<std::uint64_t>{7, 3})) << "the caller's samples stay as they were";

  // Values 1..n shuffled: the element at index i of the sorted copy is i + 1.
  std::mt19937 random(5);
  for (auto [n, p50, p95] : {std::tuple{20u, 10u, 19u}, {30u, 15u, 29u}, {60u, 30u, 57u}}) {
    std::vector<std::uint64_t> samples(n);
    std::iota(samples.begin(), samples.end(), 1);
    std::shuffle(samples.begin(), samples.end(), random);
    EXPECT_EQ(encoder_latency_summary(samples, 1), (EncoderLatencySummary{p50, p95, 1})) << n;
  }

  // Unsigned order: the largest value sorts last.
  const std::vector<std::uint64_t> wide = {UINT64_MAX, 1ull << 63, 5};
  EXPECT_EQ(encoder_latency_summary(wide, 0), (EncoderLatencySummary{1ull << 63, UINT64_MAX, 0}));
}

// The text has no trailing newline, and the full 64-bit range is printed in decimal.
TEST(EncoderLatencySummary, FormatsOneLineWithoutNewline) {
  EXPECT_EQ(format_encoder_latency_summary({3, 7, 2}),
            "encoder_latency p50_ms=3 p95_ms=7 in_flight_max=2");
  EXPECT_EQ(format_encoder_latency_summary({0, UINT64_MAX, 0}),
            "encoder_latency p50_ms=0 p95_ms=18446744073709551615 in_flight_max=0");
}
