/*
 * Drives app::Capture, the capture handler that feeds frames to the encoder, by calling
 * on_frame_arrived directly with test pictures. A scripted media layer from ScriptedRig stands in
 * for the encoder. CaptureRig builds the capture from a Config and keeps a copy of its
 * SharedControls, so tests can pause the capture or request keyframes. Tests wait on the encoder's
 * state through inspect and on its calls through count_calls before feeding the next frame. They
 * then check the encoded frames, the surface pool, resizing, scaling, and the summary and timing
 * lines written to stderr.
 */
#include "src/bin/capture.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "platform/media/cpu_device.hpp"
#include "platform/media/media_error.hpp"
#include "tests/helper/scripted_encoder.hpp"

namespace {

using namespace encoder_rig;
using platform::media::MediaCode;
using platform::media::MediaScript;

// The exact line Capture::create writes to stderr when it builds the encoder. A test counts it by
// prefix.
const std::string kCaptureEncoderLine =
    "capture_encoder encoder=media_foundation capture=windows_graphics_capture hardware=true "
    "software_fallback=false zero_copy=true async_mft=true low_latency=true b_frames=false "
    "encoder_queue_capacity=1";

struct CaptureRig : ScriptedRig {
  explicit CaptureRig(MediaScript script = {}, app::Config config = small_config())
      : ScriptedRig(std::move(script)) {
    // Controls and the keyframe flag are copied before the config is moved into the handler
    // context. The copy holds the same flags the capture reads, so storing into rig.controls
    // steers the capture.
    controls = config.controls;
    keyframe = config.controls.keyframe_requested;
    auto made = app::Capture::create(handler_context(std::move(config), device), output);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message);
    // If creation failed, capture stays null and later calls through it would crash. Tests
    // therefore assert on rig.capture or on the feed result first.
    if (made) capture = std::move(*made);
  }

  Result<void> feed(const Picture& picture) {
    // A fresh StopHandle for each frame, so `stopped` reflects only whether this frame asked the
    // session to stop.
    graphics_capture_api::StopHandle stop;
    auto handled = capture->on_frame_arrived(picture.frame(), stop);
    stopped = stop.is_stopped();
    return handled;
  }

  // Waits for the encoder's request for input so that the next frame goes in at once.
  void await_credit() {
    ASSERT_TRUE(wait_until([&] {
      // Credits count the encoder's requests for input. A value above zero means the next frame is
      // accepted at once instead of waiting or replacing an earlier one.
      return inspect(capture->encoder(), [](app::EncoderState& s) { return s.mailbox.credits; }) >
             0;
    }));
  }

  app::SharedControls controls;
  std::unique_ptr<app::Capture> capture;
  bool stopped = false;
};

// Returns the first line starting with "native_encoder_summary ", or an empty string if there is
// none. The rfind(prefix, 0) == 0 pattern is a prefix test.
std::string summary_line(StderrCapture& err) {
  for (const auto& line : err.lines()) {
    if (line.rfind("native_encoder_summary ", 0) == 0) return line;
  }
  return {};
}

TEST(Capture, CreationAnnouncesTheEncoderAndEncoderFailuresAreTheResult) {
  // The capture session layer builds the handler through this.
  [[maybe_unused]] auto* start = &app::Capture::start;
  {
    StderrCapture err;
    CaptureRig rig;
    ASSERT_TRUE(rig.capture);
    EXPECT_EQ(err.count_prefix(kCaptureEncoderLine), 1u);
  }
  MediaScript script;
  // With no encoder available, create must fail with the refusal message and must not announce an
  // encoder on stderr.
  script.no_encoder = true;
  StderrCapture err;
  ScriptedRig rig(script);
  auto made = app::Capture::create(handler_context(small_config(), rig.device), rig.output);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().message, "hardware H.264 encoder unavailable; software fallback refused");
  EXPECT_EQ(err.count_prefix("capture_encoder"), 0u);
}

TEST(Capture, FramesReachTheStreamAndTheSummaryAddsUp) {
  StderrCapture err;
  CaptureRig rig;
  const Picture picture(64, 48, kGrey);
  for (std::size_t i = 0; i < 5; ++i) {
    // Each frame after the previous one is out and one interval later: none waits or is replaced.
    ASSERT_TRUE(wait_until([&] { return rig.frames().size() == i; }));
    rig.await_credit();
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    ASSERT_TRUE(rig.feed(picture).has_value());
  }
  // finish_and_report writes the summary. Calling on_closed afterwards must not write it again, as
  // the count of one shows.
  ASSERT_TRUE(rig.capture->finish_and_report().has_value());
  ASSERT_TRUE(rig.capture->on_closed().has_value());
  const auto frames = rig.frames();
  ASSERT_EQ(frames.size(), 5u);
  // Only the first frame is a keyframe because nothing requested another.
  EXPECT_TRUE(frames[0].keyframe);
  for (std::size_t i = 1; i < frames.size(); ++i) {
    EXPECT_FALSE(frames[i].keyframe);
    EXPECT_GE(frames[i].capture_time, frames[i - 1].capture_time);
  }
  EXPECT_EQ(summary_line(err),
            "native_encoder_summary capture_queue_max_depth=1 encoder_max_depth=1 encoder_drops=0 "
            "capture_drops=0 captured_frames=5 encoded_frames=5 frames_replaced=0 "
            "frames_deferred=0");
  EXPECT_EQ(err.count_prefix("native_encoder_summary"), 1u) << "the summary comes once";
  EXPECT_EQ(err.count_prefix("encode_latency_ms="), 5u);
}

TEST(Capture, DurationEndsTheCaptureAtTheNextFrame) {
  StderrCapture err;
  app::Config config = small_config();
  // A one-second duration: the first frame is inside it, and the frame after the 1050 ms sleep is
  // past it.
  config.duration = app::Seconds(1);
  CaptureRig rig({}, std::move(config));
  const Picture picture(64, 48, kGrey);
  rig.await_credit();
  ASSERT_TRUE(rig.feed(picture).has_value());
  EXPECT_FALSE(rig.stopped);
  std::this_thread::sleep_for(std::chrono::milliseconds(1050));
  ASSERT_TRUE(rig.feed(picture).has_value());
  EXPECT_TRUE(rig.stopped);
  // The late frame stops the capture and is dropped without conversion. The encoder is drained
  // once, and the summary counts only the first frame.
  EXPECT_EQ(rig.count_exact("process"), 1u) << "the late frame is not converted";
  EXPECT_EQ(rig.count_calls("process_message drain"), 1u);
  EXPECT_EQ(summary_line(err),
            "native_encoder_summary capture_queue_max_depth=1 encoder_max_depth=1 encoder_drops=0 "
            "capture_drops=0 captured_frames=1 encoded_frames=1 frames_replaced=0 "
            "frames_deferred=0");
  ASSERT_TRUE(rig.capture->on_closed().has_value());
  EXPECT_EQ(err.count_prefix("native_encoder_summary"), 1u);
}

TEST(Capture, PausedFramesAreNeitherConvertedNorCounted) {
  StderrCapture err;
  CaptureRig rig;
  const Picture picture(64, 48, kGrey);
  // While paused, frames return success but are not converted and not counted in captured_frames.
  rig.controls.paused->store(true);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig.feed(picture).has_value());
  EXPECT_EQ(rig.count_exact("process"), 0u);
  EXPECT_EQ(rig.capture->captured_frames(), 0u);
  rig.controls.paused->store(false);
  rig.await_credit();
  ASSERT_TRUE(rig.feed(picture).has_value());
  ASSERT_TRUE(rig.capture->finish_and_report().has_value());
  EXPECT_EQ(rig.capture->captured_frames(), 1u);
  EXPECT_EQ(rig.frames().size(), 1u);
}

TEST(Capture, EncoderThreadFailureFailsTheNextFrame) {
  StderrCapture err;
  CaptureRig rig;
  // The injected failure happens on the encoder thread. It shows up first on stderr and then as
  // the error of the next fed frame, which is refused before any conversion.
  rig.media->fail_next_event(
      platform::media::media_error(MediaCode::unexpected, "Catastrophic failure"));
  ASSERT_TRUE(wait_until([&] {
    return err.count_prefix("error: encoder thread failed: Catastrophic failure (0x8000FFFF)") == 1;
  }));
  auto handled = rig.feed(Picture(64, 48, kGrey));
  ASSERT_FALSE(handled.has_value());
  EXPECT_EQ(handled.error().message, "Catastrophic failure (0x8000FFFF)");
  EXPECT_EQ(rig.count_exact("process"), 0u);
}

TEST(Capture, FailedConversionGivesTheSurfaceBack) {
  MediaScript script;
  script.conversion_error = platform::media::media_error(MediaCode::failed, "Unspecified error");
  CaptureRig rig(script);
  auto handled = rig.feed(Picture(64, 48, kGrey));
  ASSERT_FALSE(handled.has_value());
  EXPECT_EQ(handled.error().message, "Unspecified error (0x80004005)");
  // The pool holds four surfaces. The surface taken for the failed conversion must be back, so the
  // count is again 4.
  EXPECT_EQ(inspect(rig.capture->encoder(),
                    [](app::EncoderState& s) { return s.converter->free_surfaces.size(); }),
            4u);
  EXPECT_EQ(rig.capture->captured_frames(), 0u);
}

TEST(Capture, EmptyPoolIsAnError) {
  CaptureRig rig;
  const Picture picture(64, 48, kGrey);
  rig.controls.paused->store(false);
  ASSERT_TRUE(rig.feed(picture).has_value());
  // Let the encoder give that frame's surface back first, or it refills the emptied pool.
  ASSERT_TRUE(wait_until([&] {
    return inspect(rig.capture->encoder(),
                   [](app::EncoderState& s) { return s.converter->free_surfaces.size(); }) == 4u;
  }));
  inspect(rig.capture->encoder(), [](app::EncoderState& s) {
    s.converter->free_surfaces.clear();
    return 0;
  });
  auto handled = rig.feed(picture);
  ASSERT_FALSE(handled.has_value());
  EXPECT_EQ(handled.error().message,
            "no free NV12 surface although the frame mailbox holds at most two");
}

TEST(Capture, ResizeWaitsUntilTheEncoderIsEmpty) {
  MediaScript script;
  // hold_outputs keeps encoded frames inside the encoder until release_outputs, so the first frame
  // stays in flight.
  script.hold_outputs = true;
  CaptureRig rig(script);
  const Picture small(64, 48, kGrey);
  const Picture large(96, 64, kGrey);
  rig.await_credit();
  ASSERT_TRUE(rig.feed(small).has_value());
  ASSERT_TRUE(wait_until([&] { return rig.count_calls("process_input") == 1; }));
  // Before the first frame is out: dropped, counted, the converter kept.
  ASSERT_TRUE(rig.feed(large).has_value());
  EXPECT_EQ(inspect(rig.capture->encoder(),
                    [](app::EncoderState& s) {
                      return std::tuple(s.mailbox.frames_replaced, s.converter->input_width);
                    }),
            std::tuple(1u, 64u));
  // A frame of the old size waits in the mailbox ...
  ASSERT_TRUE(rig.feed(small).has_value());
  rig.media->release_outputs();
  // Timing decides whether the small frame is still waiting in the mailbox or has already entered
  // the encoder, so either state passes.
  ASSERT_TRUE(wait_until([&] {
                return inspect(rig.capture->encoder(), [](app::EncoderState& s) {
                  return s.pending_inputs.empty() && s.mailbox.pending.has_value();
                });
              }) ||
              rig.count_calls("process_input") == 2);
  // ... or went in; either way, once the encoder is empty, the new size gets a new converter.
  rig.media->release_outputs();
  ASSERT_TRUE(wait_until([&] {
    return inspect(rig.capture->encoder(),
                   [](app::EncoderState& s) { return s.pending_inputs.empty(); });
  }));
  ASSERT_TRUE(rig.feed(large).has_value());
  EXPECT_EQ(inspect(rig.capture->encoder(),
                    [](app::EncoderState& s) { return s.converter->input_width; }),
            96u);
  // Eight surfaces in all: four for the 64-wide converter and four for the 96-wide one that
  // replaced it.
  EXPECT_EQ(rig.count_calls("create_nv12_surface"), 8u);
}

TEST(Capture, KeyframeFlagForcesTheNextSubmittedFrame) {
  StderrCapture err;
  CaptureRig rig;
  const Picture picture(64, 48, kGrey);
  for (int i = 0; i < 4; ++i) {
    // Requested before the third frame, so frames[2] is forced to a keyframe and the flag is
    // cleared afterwards, leaving frames[3] as a normal frame.
    if (i == 2) rig.controls.keyframe_requested->store(true);
    rig.await_credit();
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    ASSERT_TRUE(rig.feed(picture).has_value());
  }
  ASSERT_TRUE(rig.capture->finish_and_report().has_value());
  const auto frames = rig.frames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(std::vector<bool>(
                {frames[0].keyframe, frames[1].keyframe, frames[2].keyframe, frames[3].keyframe}),
            std::vector<bool>({true, false, true, false}));
  EXPECT_EQ(err.count_prefix("encoder_control request=keyframe accepted=true"), 1u);
}

TEST(Capture, TimingLinesEveryThirtyOutputsAndSixtyFrames) {
  StderrCapture err;
  CaptureRig rig({}, small_config(1000));
  const Picture picture(64, 48, kGrey);
  for (int i = 0; i < 60; ++i) {
    rig.await_credit();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(rig.feed(picture).has_value());
    // Each output's latency line must appear before the next frame, so output lines come in a
    // fixed order.
    ASSERT_TRUE(wait_until([&] { return err.count_prefix("encode_latency_ms=") == i + 1u; }));
  }
  ASSERT_TRUE(rig.capture->finish_and_report().has_value());
  // The capture thread's timing line may fall anywhere among the output thread's lines.
  std::vector<std::string> lines;
  for (auto& line : err.lines()) {
    // capture_timing lines are removed before positions are counted, because they can fall between
    // the output thread's lines.
    if (line.rfind("capture_timing ", 0) != 0) lines.push_back(std::move(line));
  }
  std::vector<std::size_t> latency_at;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("encode_latency_ms=", 0) == 0) latency_at.push_back(i);
  }
  ASSERT_EQ(latency_at.size(), 60u);
  // After the 30th and 60th outputs, at indices 29 and 59, the next three lines are
  // encoder_latency, frame_mailbox and latency_breakdown, in that order.
  for (std::size_t window : {29u, 59u}) {
    const std::size_t at = latency_at[window];
    ASSERT_LT(at + 3, lines.size());
    EXPECT_TRUE(std::regex_match(
        lines[at + 1], std::regex(R"(encoder_latency p50_ms=\d+ p95_ms=\d+ in_flight_max=1)")))
        << lines[at + 1];
    EXPECT_EQ(lines[at + 2], "frame_mailbox encoded_frames=" + std::to_string(window + 1) +
                                 " frames_replaced=0 frames_deferred=0");
    EXPECT_TRUE(std::regex_match(
        lines[at + 3],
        std::regex(R"(latency_breakdown mailbox_wait_p50_ms=\d+ mailbox_wait_p95_ms=\d+ )"
                   R"(mft_p50_ms=\d+ mft_p95_ms=\d+)")))
        << lines[at + 3];
  }
  EXPECT_EQ(err.count_prefix("encoder_latency "), 2u);
  // Sixty frames give one capture_timing line, against two encoder_latency lines for sixty
  // outputs.
  EXPECT_EQ(err.count_prefix("capture_timing "), 1u);
  for (const auto& line : err.lines()) {
    if (line.rfind("capture_timing ", 0) != 0) continue;
    EXPECT_TRUE(std::regex_match(
        line,
        std::regex(R"(capture_timing interval_p50_ms=\d+ interval_p95_ms=\d+ )"
                   R"(handler_p50_ms=\d+ handler_p95_ms=\d+ )"
                   R"(compose_to_callback_p50_ms=\d+ compose_to_callback_p95_ms=\d+)")))
        << line;
  }
}

// The NV12 luma of the surface inside the encoder, one row.
std::vector<std::uint8_t> luma_row(app::Capture& capture, std::uint32_t y) {
  // Reads the front pending input, which exists only while hold_outputs keeps the frame inside the
  // encoder. Rows are y_stride bytes apart.
  return inspect(capture.encoder(), [&](app::EncoderState& s) {
    const auto& image = s.pending_inputs.front().surface.texture.image();
    const std::uint8_t* row = image.y() + y * image.y_stride();
    return std::vector<std::uint8_t>(row, row + image.size().width);
  });
}

TEST(Capture, DisplaysAreLetterboxedIntoTheOutputSize) {
  MediaScript script;
  script.hold_outputs = true;
  app::Config config = small_config();
  config.width = 128;
  config.height = 72;
  CaptureRig rig(script, std::move(config));
  // 1920 x 1200 into 128 x 72 lands as 115 x 72 (even: 114 or 116) centred.
  rig.await_credit();
  ASSERT_TRUE(rig.feed(Picture(1920, 1200, kWhite)).has_value());
  ASSERT_TRUE(wait_until([&] { return rig.count_calls("process_input") == 1; }));
  // Row 36 is the middle row of 72. With a picture 116 wide, columns 6 to 121 are white and the
  // margins 0 to 5 and 122 to 127 are black. With 114 wide, white runs from 7 to 120. Columns 0,
  // 4, 123 and 127 are black and column 64 is white either way.
  const auto row = luma_row(*rig.capture, 36);
  const auto black = platform::media::nv12_color({0, 0, 0}).y;
  const auto white = platform::media::nv12_color({255, 255, 255}).y;
  EXPECT_NEAR(row[0], black, 2);
  EXPECT_NEAR(row[4], black, 2);
  EXPECT_NEAR(row[64], white, 2);
  EXPECT_NEAR(row[123], black, 2);
  EXPECT_NEAR(row[127], black, 2);
}

TEST(Capture, BrowserTabsAreCroppedToTheirContent) {
  MediaScript script;
  script.hold_outputs = true;
  app::Config config = small_config();
  config.width = 128;
  config.height = 60;
  config.window_title = "marker";
  // Content of 1280x600 inside a 1280x700 window: cropping to it leaves only the white rows.
  // Scaled to 128x60 that is exactly one tenth, so there are no black margins and every sampled
  // pixel is white.
  config.controls.content_size->store(app::pack_content_size(1280, 600));
  CaptureRig rig(script, std::move(config));
  // A red browser frame 100 rows high above 600 rows of white page content.
  rig.await_credit();
  ASSERT_TRUE(rig.feed(Picture(1280, 700, kRed, kWhite, 100)).has_value());
  ASSERT_TRUE(wait_until([&] { return rig.count_calls("process_input") == 1; }));
  const auto white = platform::media::nv12_color({255, 255, 255}).y;
  for (std::uint32_t y : {0u, 30u, 59u}) {
    const auto row = luma_row(*rig.capture, y);
    for (std::uint32_t x : {0u, 64u, 127u}) EXPECT_NEAR(row[x], white, 2) << x << "," << y;
  }
}

}  // namespace
