/*
 * Tests the encoder's shared state, its frame pacer and the H.264 output conversion against a
 * scripted media backend. A test either locks the state with lock_encoder_state to submit or
 * inspect it directly, or hands frames to the mailbox and lets the pacer thread submit them as the
 * encoder asks for input and the frame interval allows. MediaScript chooses how the fake transform
 * answers. The rig's call log and captured stderr show what the encoder did and in what order.
 * annex_b_payload is checked on its own against byte cases.
 */
#include "src/bin/encoder_state.hpp"

#include <gtest/gtest.h>

#include "platform/media/media_error.hpp"
#include "src/bin/encoder_events.hpp"
#include "tests/helper/scripted_encoder.hpp"

namespace {

using namespace encoder_rig;
using platform::media::CodecProperty;
using platform::media::MediaCode;
using platform::media::MediaScript;

// Its message, with the code in parentheses, is the text each refused call is expected to return.
const Error kRefused = platform::media::media_error(MediaCode::not_accepting, "Not accepting");

// An encoder that never asks for input by itself and keeps every frame inside, so a test can
// submit by hand.
MediaScript quiet_script() {
  MediaScript script;
  script.initial_input_requests = 0;
  script.hold_outputs = true;
  script.drain_drops_inputs = true;
  return script;
}

TEST(EncoderState, SampleTimesCountSubmissionsAndDepthIsTheMostInFlight) {
  ScriptedRig rig(quiet_script());
  auto encoder = rig.create(30);
  ASSERT_TRUE(encoder.has_value());
  {
    auto state = app::lock_encoder_state(encoder->state());
    ASSERT_TRUE(state.has_value());
    // Outputs are held, so all three submissions stay in flight and the depth reaches 3.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE((*state)->submit(pending_input(**state)).has_value());
    EXPECT_EQ((*state)->encoded_frames, 3u);
    EXPECT_EQ((*state)->encoder_max_depth, 3u);
    EXPECT_TRUE((*state)->pending_inputs.front().submitted_at.has_value());
  }
  // Each sample time is the submission index times the frame duration. 333333 is 10,000,000 / 30
  // with the remainder dropped, so the third sample starts at 666666.
  EXPECT_EQ(rig.count_calls("process_input time=0 duration=333333"), 1u);
  EXPECT_EQ(rig.count_calls("process_input time=333333 duration=333333"), 1u);
  EXPECT_EQ(rig.count_calls("process_input time=666666 duration=333333"), 1u);
  rig.media->release_outputs();
  ASSERT_TRUE(
      wait_until([&] { return rig.writer->bytes().size() > 0 && rig.frames().size() == 3; }));
  // encoder_max_depth is a maximum, so it stays at 3 after the outputs have been released.
  EXPECT_EQ(inspect(*encoder, [](app::EncoderState& s) { return s.encoder_max_depth; }), 3u);
  ASSERT_TRUE(encoder->finish().has_value());
}

TEST(EncoderState, KeyframeRequestsForceExactlyOneKeyframe) {
  StderrCapture err;
  ScriptedRig rig(quiet_script());
  auto encoder = rig.create();
  ASSERT_TRUE(encoder.has_value());
  // Two requests before the first submission still force only one keyframe, and the flag is
  // cleared once it is used.
  rig.keyframe->store(true);
  rig.keyframe->store(true);
  {
    auto state = app::lock_encoder_state(encoder->state());
    ASSERT_TRUE((*state)->submit(pending_input(**state)).has_value());
    ASSERT_TRUE((*state)->submit(pending_input(**state)).has_value());
  }
  EXPECT_FALSE(rig.keyframe->load());
  EXPECT_EQ(rig.count_calls("set_codec_value force_keyframe=true"), 1u);
  EXPECT_EQ(err.count_prefix("encoder_control request=keyframe accepted=true"), 1u);
  const auto calls = rig.media->calls();
  const auto forced = std::find(calls.begin(), calls.end(), "set_codec_value force_keyframe=true");
  ASSERT_NE(forced, calls.end());
  // The force must come right before the input it belongs to, which is the first one, at time 0.
  EXPECT_EQ(*(forced + 1), "process_input time=0 duration=333333");
}

TEST(EncoderState, RefusedSubmissionsGiveTheSurfaceBack) {
  // Runs once with the keyframe setting refused and once with the input refused.
  for (bool refuse_keyframe : {true, false}) {
    SCOPED_TRACE(refuse_keyframe ? "force keyframe refused" : "input refused");
    MediaScript script = quiet_script();
    if (refuse_keyframe) {
      script.refused_settings.emplace(CodecProperty::force_keyframe, kRefused);
    } else {
      script.input_error = kRefused;
    }
    StderrCapture err;
    ScriptedRig rig(script);
    auto encoder = rig.create();
    ASSERT_TRUE(encoder.has_value());
    rig.keyframe->store(refuse_keyframe);
    {
      auto state = app::lock_encoder_state(encoder->state());
      auto submitted = (*state)->submit(pending_input(**state));
      ASSERT_FALSE(submitted.has_value());
      EXPECT_EQ(submitted.error().message, "Not accepting (0xC00D36B5)");
      // The surface goes back to the converter, which then holds all four of its free surfaces,
      // and nothing counts as submitted.
      EXPECT_EQ((*state)->converter->free_surfaces.size(), 4u);
      EXPECT_EQ((*state)->encoded_frames, 0u);
      EXPECT_TRUE((*state)->pending_inputs.empty());
    }
    // The flag is cleared even though the request failed, and a refused keyframe stops before any
    // input is sent.
    EXPECT_FALSE(rig.keyframe->load()) << "a refused request is not retried";
    EXPECT_EQ(err.count_prefix("encoder_control"), 0u);
    EXPECT_EQ(rig.count_calls("process_input"), refuse_keyframe ? 0u : 1u);
  }
}

TEST(EncoderState, RecycleWithoutConverterFails) {
  ScriptedRig rig(quiet_script());
  auto encoder = rig.create();
  ASSERT_TRUE(encoder.has_value());
  auto state = app::lock_encoder_state(encoder->state());
  auto surface = platform::media::Nv12Surface::create({64, 48});
  ASSERT_TRUE(surface.has_value());
  // On a fresh encoder with no input made, the state has no converter to take a surface back.
  auto recycled = (*state)->recycle(app::GpuSurface{std::move(*surface)});
  ASSERT_FALSE(recycled.has_value());
  EXPECT_EQ(recycled.error().message, "GPU converter is unavailable");
}

TEST(EncoderState, LastRecordedThreadErrorWinsAndThePacerStops) {
  StderrCapture err;
  ScriptedRig rig(quiet_script());
  auto encoder = rig.create();
  ASSERT_TRUE(encoder.has_value());
  // A success passed first leaves thread_error to the errors after it. Each error is printed, and
  // the later one replaces the earlier.
  app::record_thread_error(encoder->state(), encoder->state_changed(), {});
  app::record_thread_error(encoder->state(), encoder->state_changed(), fail("first"));
  app::record_thread_error(encoder->state(), encoder->state_changed(), fail("second"));
  EXPECT_EQ(err.count_prefix("error: encoder thread failed: first"), 1u);
  EXPECT_EQ(err.count_prefix("error: encoder thread failed: second"), 1u);
  EXPECT_EQ(inspect(*encoder, [](app::EncoderState& s) { return s.thread_error; }), "second");
  auto finished = encoder->finish();
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error().message, "second");
}

TEST(EncoderState, AFaultWhileLockedPoisonsTheLock) {
  StderrCapture err;
  ScriptedRig rig(quiet_script());
  {
    auto encoder = rig.create();
    ASSERT_TRUE(encoder.has_value());
    // Unwinding while the lock is held marks the state as poisoned. Later locks fail with that
    // text instead of reaching the state.
    try {
      auto state = app::lock_encoder_state(encoder->state());
      throw std::runtime_error("fault");
    } catch (const std::runtime_error&) {
    }
    auto locked = app::lock_encoder_state(encoder->state());
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error().message, "encoder state lock poisoned");
    // The pacer wakes, sees the mark and ends with it.
    encoder->state_changed().notify_all();
    ASSERT_TRUE(wait_until([&] {
      return err.count_prefix("error: encoder thread failed: encoder state lock poisoned") == 1;
    }));
    auto finished = encoder->finish();
    ASSERT_FALSE(finished.has_value());
    EXPECT_EQ(finished.error().message, "encoder state lock poisoned");
  }
  // The destructor reports the failed finish, and no end_streaming message is sent to the poisoned
  // encoder.
  EXPECT_EQ(err.count_prefix("error: encoder finish failed: encoder state lock poisoned"), 1u);
  EXPECT_EQ(rig.count_calls("process_message end_streaming"), 0u);
}

TEST(Pacer, SubmitsAFrameHeldOnlyByTheIntervalWhenTheIntervalEnds) {
  ScriptedRig rig;
  auto encoder = rig.create(5);  // 200 ms apart
  ASSERT_TRUE(encoder.has_value());
  // Credits appear once the encoder asks for input, so the first frame is submitted at once.
  ASSERT_TRUE(wait_until([&] {
    return inspect(*encoder, [](app::EncoderState& s) { return s.mailbox.credits; }) > 0;
  }));
  ASSERT_TRUE(hand_over(*encoder).has_value());
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return rig.frames().size() == 1; }));
  // The second frame arrives within the 200 ms interval, so it is deferred instead of submitted.
  ASSERT_TRUE(hand_over(*encoder).has_value());
  EXPECT_EQ(inspect(*encoder, [](app::EncoderState& s) { return s.mailbox.frames_deferred; }), 1u);
  EXPECT_EQ(rig.count_calls("process_input"), 1u);
  // Nothing else wakes the pacer: the encoder asked for input long ago and has no frame inside.
  ASSERT_TRUE(wait_until([&] { return rig.count_calls("process_input") == 2; }));
  // Checking for 190 ms leaves 10 ms of slack under the 200 ms interval.
  EXPECT_GE(std::chrono::steady_clock::now() - first, std::chrono::milliseconds(190));
  ASSERT_TRUE(encoder->finish().has_value());
  EXPECT_EQ(rig.frames().size(), 2u);
}

TEST(Pacer, InFlightLimitHoldsTheFrameUntilAnOutput) {
  MediaScript script;
  script.hold_outputs = true;
  ScriptedRig rig(script);
  // At 1000 fps the interval is 1 ms, so the 3 ms sleeps rule out the interval as the reason a
  // frame waits.
  auto encoder = rig.create(1000);
  ASSERT_TRUE(encoder.has_value());
  for (std::size_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(wait_until([&] {
      return inspect(*encoder, [](app::EncoderState& s) { return s.mailbox.credits; }) > 0;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    ASSERT_TRUE(hand_over(*encoder).has_value());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // With outputs held only two inputs are sent. The third frame waits in the mailbox with no
  // deadline until an output frees a place.
  EXPECT_EQ(rig.count_calls("process_input"), 2u);
  EXPECT_EQ(inspect(*encoder,
                    [](app::EncoderState& s) {
                      return std::tuple(s.mailbox.pending.has_value(),
                                        s.mailbox.deadline().has_value(), s.pending_inputs.size());
                    }),
            std::tuple(true, false, 2u));
  rig.media->release_outputs();
  ASSERT_TRUE(wait_until([&] { return rig.count_calls("process_input") == 3; }));
  rig.media->release_outputs();
  ASSERT_TRUE(encoder->finish().has_value());
  EXPECT_EQ(rig.frames().size(), 3u);
  // The in-flight limit kept the depth at 2.
  EXPECT_EQ(inspect(*encoder, [](app::EncoderState& s) { return s.encoder_max_depth; }), 2u);
}

TEST(AnnexB, OutputsAreBroughtIntoStartCodeForm) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    Bytes in;
    std::variant<Bytes, std::string> out;
  };
  // A 4-byte big-endian length becomes a 00 00 00 01 start code, one unit after another. Input
  // already in start-code form, with three or four bytes, passes unchanged.
  const std::vector<Case> cases = {
      {{0, 0, 0, 5, 0x65, 0x88, 0x84, 0x00, 0x21}, Bytes{0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x21}},
      {{0, 0, 0, 1, 0x65}, Bytes{0, 0, 0, 1, 0x65}},
      {{0, 0, 1, 0x65, 7}, Bytes{0, 0, 1, 0x65, 7}},
      {{0, 0, 0, 2, 0x67, 1, 0, 0, 0, 1, 0x68}, Bytes{0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68}},
      // A first length of 256 to 511 looks like a start code and passes as it is.
      {{0, 0, 1, 0, 0x65}, Bytes{0, 0, 1, 0, 0x65}},
      {{}, std::string("invalid H.264 output")},
      {{0x65, 1}, std::string("invalid H.264 output")},
      {{0, 0, 0, 1 + 1, 0x65, 1, 9, 9}, std::string("invalid H.264 output")},
      {{0, 0, 0, 0, 0x65}, std::string("invalid length-prefixed H.264 output")},
      {{0, 0, 0, 9, 0x65}, std::string("invalid length-prefixed H.264 output")},
  };
  // After the first two-byte unit in the eighth case, two bytes remain, too few for another
  // length, and the general text is given. A zero length, or a length longer than the bytes left,
  // gives the length-prefixed text.
  for (const auto& c : cases) {
    auto payload = app::annex_b_payload(c.in);
    if (const auto* bytes = std::get_if<Bytes>(&c.out)) {
      ASSERT_TRUE(payload.has_value()) << payload.error().message;
      EXPECT_EQ(*payload, *bytes);
    } else {
      ASSERT_FALSE(payload.has_value());
      EXPECT_EQ(payload.error().message, std::get<std::string>(c.out));
    }
  }
}

}  // namespace
