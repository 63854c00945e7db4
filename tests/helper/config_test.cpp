/*
 * Checks how app::read_options turns command-line words into either a capture Config or a
 * ListSources request, and the exact text of its first refusal. Each test goes through read, which
 * passes fresh SharedControls unless a test supplies its own, and config_of, which expects success
 * and takes the Config out of the variant. The cases pin the defaults, parse and range errors, the
 * rules that tie --source to the window options, the rounding of sizes down to even, and the way
 * --list-sources ends reading.
 */
#include "src/bin/config.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Arguments = std::vector<std::string_view>;

Result<std::variant<app::Config, app::ListSources>> read(const Arguments& arguments,
                                                         app::SharedControls controls = {}) {
  return app::read_options(arguments, std::move(controls));
}

// Records a failure with the refusal text when reading fails, so the cause shows up before the
// variant is opened.
app::Config config_of(const Arguments& arguments) {
  auto result = read(arguments);
  EXPECT_TRUE(result) << (result ? "" : result.error().message);
  return std::get<app::Config>(result.value());
}

}  // namespace

TEST(HelperOptions, DefaultsCaptureTheDisplayAtThirtyFramesForAMinute) {
  const auto config = config_of({});
  EXPECT_EQ(config.width, 1920u);
  EXPECT_EQ(config.height, 1080u);
  EXPECT_EQ(config.fps, 30u);
  EXPECT_EQ(config.bitrate, 8000000u);
  EXPECT_EQ(config.duration.count(), 60u);
  EXPECT_FALSE(config.display_id || config.window_id || config.window_title);
  EXPECT_EQ(config.controls.content_size->load(), 0u);
}

// Each case gives words that must fail and the one message expected for them, checked in order
// below.
TEST(HelperOptions, RefusalsCarryTheFirstFailingText) {
  const std::string unsupported =
      "Windows helper supports --source screen, or --source window with --window-title or "
      "--window-id";
  const std::string zero = "dimensions, fps, bitrate and duration must be greater than zero";
  const std::string content = "--source window requires --content-width and --content-height";
  // In the second case --width takes --height as its value, which is not a number. 4294967296 is
  // one more than the largest 32-bit unsigned value. --width 1 falls under the zero rule because
  // it rounds down to 0. --duration 0 with an unsupported source gets the zero text, so that check
  // comes first. Source names are matched with case, so Screen is refused.
  const struct {
    Arguments arguments;
    std::string message;
  } cases[] = {
      {{"--width"}, "--width requires a value"},
      {{"--width", "--height", "720"}, "invalid digit found in string"},
      {{"--fps", ""}, "cannot parse integer from empty string"},
      {{"--bitrate", "4294967296"}, "number too large to fit in target type"},
      {{"--bogus"}, "unknown argument: --bogus"},
      {{"--preflight"}, "unknown argument: --preflight"},
      {{"--width", "1"}, zero},
      {{"--fps", "0"}, zero},
      {{"--duration", "0", "--source", "portion"}, zero},
      {{"--source", "window", "--window-title", "X"}, content},
      {{"--source", "window", "--window-title", "X", "--content-width", "1", "--content-height", "900"},
       content},
      {{"--source", "window", "--window-id", "123", "--window-title", "X"}, unsupported},
      {{"--source", "window"}, unsupported},
      {{"--source", "screen", "--window-id", "123"}, unsupported},
      {{"--source", "portion"}, unsupported},
      {{"--source", "Screen"}, unsupported},
  };
  // A content width of 1 is refused with the same text as missing content options, and a window id
  // together with a title is refused like a bare --source window.
  for (const auto& c : cases) {
    const auto result = read(c.arguments);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().message, c.message);
  }
}

TEST(HelperOptions, ValuesAreTakenAsWrittenAndSizesRoundedDownToEven) {
  // The second --fps replaces the first, a leading plus sign is accepted, and 1281 by 721 become
  // 1280 by 720. A bitrate of 5 is accepted as written.
  const auto config = config_of({"--fps", "+25", "--width", "1281", "--height", "721", "--duration",
                                 "7", "--display-id", "2", "--bitrate", "5", "--fps", "24"});
  EXPECT_EQ(config.fps, 24u);
  EXPECT_EQ(config.width, 1280u);
  EXPECT_EQ(config.height, 720u);
  EXPECT_EQ(config.duration.count(), 7u);
  EXPECT_EQ(config.display_id, 2u);
  EXPECT_EQ(config.bitrate, 5u);
}

TEST(HelperOptions, WindowByTitleStoresTheContentSizeAndByIdIgnoresIt) {
  app::SharedControls controls;
  // The controls are shared with the caller, so the packed content size is visible here after read
  // returns. With --window-id the content options are read but leave the size at 0.
  auto by_title = read({"--source", "window", "--window-title", "marker", "--content-width", "1280",
                        "--content-height", "720"},
                       controls);
  ASSERT_TRUE(by_title);
  EXPECT_EQ(controls.content_size->load(), app::pack_content_size(1280, 720));
  EXPECT_EQ(std::get<app::Config>(*by_title).window_title, "marker");

  const auto by_id = config_of({"--source", "window", "--window-id", "4194305", "--content-width",
                                "1", "--content-height", "1"});
  EXPECT_EQ(by_id.window_id, 4194305u);
  EXPECT_EQ(by_id.controls.content_size->load(), 0u);
}

TEST(HelperOptions, ListSourcesStopsReadingWithoutChecks) {
  // --list-sources ends reading at once. Words after it are not checked and earlier values are not
  // range-checked, yet an unknown word before it still fails.
  for (const Arguments& arguments : {Arguments{"--list-sources", "--bogus"},
                                     Arguments{"--width", "0", "--list-sources"}}) {
    const auto result = read(arguments);
    ASSERT_TRUE(result);
    EXPECT_TRUE(std::holds_alternative<app::ListSources>(*result));
  }
  EXPECT_EQ(read({"--bogus", "--list-sources"}).error().message, "unknown argument: --bogus");
}
