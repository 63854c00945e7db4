/*
 * Checks how the sender picks encode width, height, frame rate and bitrate from the request and
 * from the limits the receiver reports, and the log lines that report the choice. Each test is a
 * table of inputs with exact expected outputs, and a failure is labelled with the requested size.
 */
#include "sender/src/encode_parameters.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using pairing::EncodeParameters;
using pairing::EncodeRequest;
using pairing::ReceiverLimits;

// kNone leaves an optional field of EncodeRequest or ReceiverLimits unset.
constexpr auto kNone = std::nullopt;

TEST(EncodeParameters, SizeAndRateFollowTheReceiverLimits) {
  struct Case {
    EncodeRequest request;
    ReceiverLimits limits;
    std::uint32_t width, height, fps;
    bool limited;
  };
  // The size is scaled to fit inside the limit, keeping the aspect ratio, and each side is then
  // taken down to an even number. For example, 1366x768 into 1280x720 scales by 1280/1366, giving
  // a height of 719.6, which is kept as 718; 1080x1920 into 1920x1080 gives a width of 607.5,
  // which is kept as 606; 1001x701 already fits but becomes 1000x700.
  const Case cases[] = {
      {{1920, 1080, kNone, kNone}, {1280, 720, 30}, 1280, 720, 30, true},
      {{1920, 1200, kNone, kNone}, {1280, 720, 30}, 1152, 720, 30, true},
      {{1366, 768, kNone, kNone}, {1280, 720, 30}, 1280, 718, 30, true},
      {{1080, 1920, kNone, kNone}, {1920, 1080, 30}, 606, 1080, 30, true},
      {{1001, 701, kNone, kNone}, {1920, 1080, 60}, 1000, 700, 60, true},
      {{1001, 701, kNone, kNone}, {}, 1001, 701, 30, false},
      // A very wide request loses its height; 1 is handed on as it is.
      {{16384, 2, kNone, kNone}, {1280, 720, 30}, 1280, 0, 30, true},
      {{8000, 11, kNone, kNone}, {1280, 720, 30}, 1280, 1, 30, true},
      // Without all three limits above zero nothing is limited, not even the size.
      {{3840, 2160, 60, kNone}, {1280, 720, 0}, 3840, 2160, 60, false},
      {{3840, 2160, kNone, kNone}, {1280, 720, kNone}, 3840, 2160, 30, false},
      {{3840, 2160, kNone, kNone}, {0, 720, 30}, 3840, 2160, 30, false},
      {{1280, 720, 60, kNone}, {1920, 1080, 30}, 1280, 720, 30, true},
      {{1280, 720, 24, kNone}, {1920, 1080, 30}, 1280, 720, 24, true},
      {{1280, 720, kNone, kNone}, {1920, 1080, 30}, 1280, 720, 30, true},
  };
  // fps is the smaller of the requested rate and the limit, and 30 when the request gives none,
  // even with no limits; an unlimited size passes through unchanged, odd sides included.
  for (const auto& c : cases) {
    const auto chosen = pairing::choose_encode_parameters(c.request, c.limits);
    const auto label = std::to_string(c.request.width) + "x" + std::to_string(c.request.height);
    EXPECT_EQ(chosen.width, c.width) << label;
    EXPECT_EQ(chosen.height, c.height) << label;
    EXPECT_EQ(chosen.fps, c.fps) << label;
    EXPECT_EQ(chosen.limits_applied, c.limited) << label;
  }
}

TEST(EncodeParameters, BitrateComesFromThePixelCountRoundedUpUnlessGiven) {
  // The expected values scale the pixel count by 12000000 per 1920x1080 frame and round up.
  // 1280x720 is 921600 pixels, and 921600 × 12000000 / 2073600 = 5333333.33, expected as 5333334.
  // Results beyond the uint32 range, as from 65536x65536, saturate at its maximum.
  const std::pair<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> cases[] = {
      {{1920, 1080}, 12000000},
      {{1280, 720}, 5333334},  // 5333333.33...
      {{2, 2}, 24},            // about 23.1
      {{0, 0}, 0},
      {{16384, 16384}, 1553445926},
      {{65536, 65536}, std::numeric_limits<std::uint32_t>::max()},
      {{std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint32_t>::max()},
       std::numeric_limits<std::uint32_t>::max()},
  };
  for (const auto& [size, rate] : cases) {
    EXPECT_EQ(pairing::default_bitrate(size.first, size.second), rate) << size.first;
  }
  const auto limited = pairing::choose_encode_parameters({1920, 1080, kNone, kNone},
                                                         {1280, 720, 30});
  // The default bitrate follows the limited 1280x720 size, not the requested 1920x1080.
  EXPECT_EQ(limited.bitrate, 5333334u);
  const auto given = pairing::choose_encode_parameters({1920, 1080, kNone, 50000000},
                                                       {1280, 720, 30});
  // A bitrate in the request is used as given, even above the default.
  EXPECT_EQ(given.bitrate, 50000000u);
}

TEST(EncodeParameters, ProfileAndLimitLines) {
  using Names = std::vector<std::string>;
  // offered joins the names with underscores and turns spaces inside a name into underscores; an
  // empty list gives none, while one empty name gives an empty field.
  const std::pair<Names, const char*> cases[] = {
      {{}, "none"},
      {{"baseline", "high"}, "baseline_high"},
      {{""}, ""},
      {{"constrained baseline", "42e01f"}, "constrained_baseline_42e01f"},
  };
  for (const auto& [names, offered] : cases) {
    EXPECT_EQ(pairing::profile_line(names),
              std::string("h264_profile selected=baseline profile_level_id=42e01f offered=") +
                  offered);
  }
  const Names many(20, "baseline");
  // Twenty names would join to 179 characters, but the offered field keeps only 80 of them.
  EXPECT_EQ(pairing::profile_line(many).size(), std::string("h264_profile selected=baseline "
                                                            "profile_level_id=42e01f offered=")
                                                        .size() +
                                                    80);

  const ReceiverLimits limits{1280, 720, 30};
  const auto chosen = pairing::choose_encode_parameters({1366, 768, 60, kNone}, limits);
  // The limits print as max, and the chosen size and rate print as encode; the requested 60 fps is
  // capped at 30.
  EXPECT_EQ(pairing::receiver_caps_line(limits, chosen),
            "receiver_caps max=1280x720@30 encode=1280x718@30");
}

}  // namespace
