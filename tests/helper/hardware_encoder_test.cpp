/*
 * Tests creation, configuration, draining and output handling of the hardware H.264 encoder
 * against a scripted media backend. Creation applies its settings in a fixed order, logs each as
 * an encoder_setting line on stderr, and stops at the first required one that fails. A successful
 * creation ends with streaming begun and one thread of each expected name running. Later tests
 * drive outputs through queued samples and have_output events, and check what finish and the
 * destructor do when drains, events or outputs go wrong. ScriptedRig records every backend call as
 * text, so the order and count of calls can be checked.
 */
#include "src/bin/hardware_encoder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/media/media_error.hpp"
#include "tests/helper/scripted_encoder.hpp"

namespace {

using namespace encoder_rig;
using platform::media::CodecProperty;
using platform::media::MediaCode;
using platform::media::MediaScript;
using platform::media::ProcessOutput;
using platform::media::TransformMessage;

// Used to refuse a step. kRefusedText is the message that refusal is expected to carry.
const Error kRefused =
    platform::media::media_error(MediaCode::invalid_argument, "The parameter is incorrect");
const std::string kRefusedText = "The parameter is incorrect (0x80070057)";

// Keeps only the encoder_setting lines, in the order they were printed.
std::vector<std::string> setting_lines(StderrCapture& err) {
  std::vector<std::string> out;
  for (const auto& line : err.lines()) {
    if (line.rfind("encoder_setting ", 0) == 0) out.push_back(line);
  }
  return out;
}

// Names of this process's threads, as the kernel keeps them (15 bytes).
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  // Each entry under /proc/self/task is one thread. Its comm file holds the name cut to 15 bytes,
  // so the names checked below are cut too.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

TEST(HardwareEncoder, ConfiguresLowLatencyCbrAndStartsStreaming) {
  StderrCapture err;
  ScriptedRig rig;
  auto encoder = rig.create(30);
  // The rig's default script accepts every step, so creation must succeed.
  ASSERT_TRUE(encoder.has_value()) << encoder.error().message;
  // Rate control, bitrate, quality and low latency are set in this order, and low latency is then
  // read back to verify it.
  EXPECT_EQ(setting_lines(err), (std::vector<std::string>{
                                    "encoder_setting rate_control=cbr accepted=true",
                                    "encoder_setting mean_bitrate=500000 accepted=true",
                                    "encoder_setting quality_vs_speed=33 accepted=true",
                                    "encoder_setting low_latency=true accepted=true",
                                    "encoder_setting low_latency=true verified=true",
                                }));
  const auto calls = rig.media->calls();
  // A missing call gets the size of calls as its index, so each comparison below also needs the
  // earlier call to be present.
  const auto at = [&](const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) - calls.begin();
  };
  EXPECT_LT(at("set_codec_value rate_control_mode=0"), at("set_codec_value mean_bitrate=500000"));
  EXPECT_LT(at("set_codec_value low_latency_mode=true"), at("get_codec_value low_latency_mode"));
  // The output type is set before the input type, and streaming begins only after both.
  EXPECT_LT(at("set_output_type"), at("set_input_type"));
  EXPECT_LT(at("set_input_type"), at("process_message begin_streaming"));
  EXPECT_LT(at("process_message begin_streaming"), at("process_message start_of_stream"));
  EXPECT_LT(at("process_message start_of_stream"), static_cast<long>(calls.size()));
  auto pacing = inspect(*encoder, [](app::EncoderState& s) {
    return std::tuple(s.frame_duration.count(), s.mailbox.interval.count(),
                      s.mailbox.max_in_flight);
  });
  // Frame duration 333333 and interval 33333333 are 10,000,000 / 30 and 1,000,000,000 / 30 with
  // the remainder dropped, and at most two frames may be in flight.
  EXPECT_EQ(pacing, std::tuple(333333, 33333333, 2u));
  const auto names = thread_names();
  // One thread of each name runs, so creation started each exactly once.
  EXPECT_EQ(std::count(names.begin(), names.end(), "media-foundatio"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "frame-mailbox-p"), 1);
}

// One way creation can fail: a name for the trace, a change to the script, the error expected, and
// the setting lines expected before that error.
struct CreationFailure {
  const char* name;
  std::function<void(MediaScript&)> script;
  std::string error;
  std::vector<std::string> lines;
};

TEST(HardwareEncoder, CreationFailuresAndTheirLines) {
  // Failures before configuration print no setting line. A refused setting ends the list with its
  // own line carrying the error, and nothing after it is tried. Low latency must read back as
  // boolean true: the number 1 or false fails verification, and an unreadable value adds the read
  // error to the line.
  const std::vector<CreationFailure> cases = {
      {"no encoder",
       [](MediaScript& s) { s.no_encoder = true; },
       "hardware H.264 encoder unavailable; software fallback refused",
       {}},
      {"empty activation",
       [](MediaScript& s) { s.empty_first_entry = true; },
       "hardware H.264 encoder activation is empty",
       {}},
      {"activation refused",
       [](MediaScript& s) { s.activation_error = kRefused; },
       kRefusedText,
       {}},
      {"cbr refused",
       [](MediaScript& s) {
         // A refused rate control stops creation before the bitrate is set.
         s.refused_settings.emplace(CodecProperty::rate_control_mode, kRefused);
       },
       kRefusedText,
       {"encoder_setting rate_control=cbr accepted=false error=" + kRefusedText}},
      {"bitrate refused",
       [](MediaScript& s) { s.refused_settings.emplace(CodecProperty::mean_bitrate, kRefused); },
       kRefusedText,
       {"encoder_setting rate_control=cbr accepted=true",
        "encoder_setting mean_bitrate=500000 accepted=false error=" + kRefusedText}},
      {"low latency refused",
       [](MediaScript& s) {
         // Unlike quality_vs_speed, a refused low-latency setting ends creation.
         s.refused_settings.emplace(CodecProperty::low_latency_mode, kRefused);
       },
       kRefusedText,
       {"encoder_setting rate_control=cbr accepted=true",
        "encoder_setting mean_bitrate=500000 accepted=true",
        "encoder_setting quality_vs_speed=33 accepted=true",
        "encoder_setting low_latency=true accepted=false error=" + kRefusedText}},
      {"low latency read back as a number",
       [](MediaScript& s) { s.low_latency_readback = std::uint32_t{1}; },
       "encoder rejected low-latency mode",
       {"encoder_setting rate_control=cbr accepted=true",
        "encoder_setting mean_bitrate=500000 accepted=true",
        "encoder_setting quality_vs_speed=33 accepted=true",
        "encoder_setting low_latency=true accepted=true",
        "encoder_setting low_latency=true verified=false"}},
      {"low latency read back as off",
       [](MediaScript& s) { s.low_latency_readback = false; },
       "encoder rejected low-latency mode",
       {"encoder_setting rate_control=cbr accepted=true",
        "encoder_setting mean_bitrate=500000 accepted=true",
        "encoder_setting quality_vs_speed=33 accepted=true",
        "encoder_setting low_latency=true accepted=true",
        "encoder_setting low_latency=true verified=false"}},
      {"low latency unreadable",
       [](MediaScript& s) { s.low_latency_readback_error = kRefused; },
       kRefusedText,
       {"encoder_setting rate_control=cbr accepted=true",
        "encoder_setting mean_bitrate=500000 accepted=true",
        "encoder_setting quality_vs_speed=33 accepted=true",
        "encoder_setting low_latency=true accepted=true",
        "encoder_setting low_latency=true verified=false error=" + kRefusedText}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MediaScript script;
    c.script(script);
    StderrCapture err;
    ScriptedRig rig(script);
    auto encoder = rig.create();
    ASSERT_FALSE(encoder.has_value());
    EXPECT_EQ(encoder.error().message, c.error);
    EXPECT_EQ(setting_lines(err), c.lines);
  }
  // Pointers to members let one loop refuse the output type and then the input type. Both refusals
  // fail creation with the refusal's text.
  for (auto refused : {&MediaScript::output_type_error, &MediaScript::input_type_error}) {
    MediaScript script;
    script.*refused = kRefused;
    ScriptedRig rig(script);
    auto encoder = rig.create();
    ASSERT_FALSE(encoder.has_value());
    EXPECT_EQ(encoder.error().message, kRefusedText);
  }
}

TEST(HardwareEncoder, QualityVsSpeedMayBeRefused) {
  MediaScript script;
  script.refused_settings.emplace(CodecProperty::quality_vs_speed, kRefused);
  StderrCapture err;
  ScriptedRig rig(script);
  auto encoder = rig.create();
  // A refused quality_vs_speed is logged, but creation goes on and low latency is still set and
  // verified.
  ASSERT_TRUE(encoder.has_value());
  EXPECT_EQ(
      err.count_prefix("encoder_setting quality_vs_speed=33 accepted=false error=" + kRefusedText),
      1u);
  EXPECT_EQ(err.count_prefix("encoder_setting low_latency=true verified=true"), 1u);
}

TEST(HardwareEncoder, OutputBufferIsAtLeastOneMebibyte) {
  // The output buffer is the larger of the stream's stated size and 1 MiB: 0 gives 1048576,
  // 1048576 stays the same, and 1048577 is kept.
  for (auto [size, expected] :
       {std::pair{0u, 1048576u}, {1048576u, 1048576u}, {1048577u, 1048577u}}) {
    MediaScript script;
    script.stream_info = {size, false};
    ScriptedRig rig(script);
    auto encoder = rig.create();
    ASSERT_TRUE(encoder.has_value());
    ASSERT_TRUE(wait_until([&] {
      return inspect(*encoder, [](app::EncoderState& s) { return s.mailbox.credits; }) > 0;
    }));
    // One frame is handed over once the encoder asks for input, and finish drains it, so exactly
    // one output call and one frame are expected.
    ASSERT_TRUE(hand_over(*encoder).has_value());
    ASSERT_TRUE(encoder->finish().has_value());
    EXPECT_EQ(rig.count_calls("process_output buffer=" + std::to_string(expected)), 1u);
    EXPECT_EQ(rig.frames().size(), 1u);
  }
}

TEST(HardwareEncoder, FinishWithoutFramesDrainsOnce) {
  StderrCapture err;
  ScriptedRig rig;
  {
    auto encoder = rig.create();
    ASSERT_TRUE(encoder.has_value());
    // A second finish sends nothing more, so end of stream and drain each appear once.
    ASSERT_TRUE(encoder->finish().has_value());
    ASSERT_TRUE(encoder->finish().has_value());
    EXPECT_EQ(rig.count_calls("process_message end_of_stream"), 1u);
    EXPECT_EQ(rig.count_calls("process_message drain"), 1u);
  }
  // end_streaming is sent only when the encoder is destroyed at the end of the scope.
  EXPECT_EQ(rig.count_calls("process_message end_streaming"), 1u);
  EXPECT_EQ(err.count_prefix("error:"), 0u);
  EXPECT_TRUE(rig.frames().empty());
}

TEST(HardwareEncoder, DrainWritesTheFramesStillInside) {
  MediaScript script;
  script.hold_outputs = true;
  ScriptedRig rig(script);
  // At 1000 fps the interval is short, so held outputs and the in-flight limit of two decide what
  // gets submitted.
  auto encoder = rig.create(1000);
  ASSERT_TRUE(encoder.has_value());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(wait_until([&] {
      return inspect(*encoder, [](app::EncoderState& s) { return s.mailbox.credits; }) > 0;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(hand_over(*encoder).has_value());
    // Each frame waits until the previous input has been sent, so both reach the encoder.
    ASSERT_TRUE(wait_until([&] { return rig.count_calls("process_input") == i + 1u; }));
  }
  // One more waits in the mailbox and is given back, not encoded.
  ASSERT_TRUE(hand_over(*encoder).has_value());
  // The drain writes both held frames: the first is a keyframe and the second is not.
  ASSERT_TRUE(encoder->finish().has_value());
  EXPECT_EQ(rig.count_calls("process_input"), 2u);
  const auto frames = rig.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[0].keyframe);
  EXPECT_FALSE(frames[1].keyframe);
  // Every surface is back in the converter's pool after finish, including the one from the frame
  // that was never encoded.
  EXPECT_EQ(
      inspect(*encoder, [](app::EncoderState& s) { return s.converter->free_surfaces.size(); }),
      4u);
}

TEST(HardwareEncoder, DrainThatLeavesFramesBehindFailsAndDisposalSaysSo) {
  MediaScript script;
  script.hold_outputs = true;
  script.drain_drops_inputs = true;
  StderrCapture err;
  ScriptedRig rig(script);
  {
    auto encoder = rig.create();
    ASSERT_TRUE(encoder.has_value());
    ASSERT_TRUE(wait_until([&] {
      return inspect(*encoder, [](app::EncoderState& s) { return s.mailbox.credits; }) > 0;
    }));
    ASSERT_TRUE(hand_over(*encoder).has_value());
    // The script drops the held input during the drain, so finish fails while an input is still
    // pending.
    auto finished = encoder->finish();
    ASSERT_FALSE(finished.has_value());
    EXPECT_EQ(finished.error().message, "hardware encoder drain ended with pending inputs");
  }
  EXPECT_EQ(err.count_prefix(
                "error: encoder finish failed: hardware encoder drain ended with pending inputs"),
            1u);
  // After the failed finish the destructor reports it and still ends streaming once, unlike the
  // poisoned-lock case.
  EXPECT_EQ(rig.count_calls("process_message end_streaming"), 1u);
}

TEST(HardwareEncoder, EventFailureIsReportedRecordedAndReturnedByFinish) {
  StderrCapture err;
  ScriptedRig rig;
  auto encoder = rig.create();
  ASSERT_TRUE(encoder.has_value());
  // The next backend event fails. The event thread prints the error and records it in the state,
  // and finish returns it.
  rig.media->fail_next_event(kRefused);
  ASSERT_TRUE(wait_until(
      [&] { return err.count_prefix("error: encoder thread failed: " + kRefusedText) == 1; }));
  EXPECT_EQ(inspect(*encoder, [](app::EncoderState& s) { return s.thread_error; }), kRefusedText);
  auto finished = encoder->finish();
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error().message, kRefusedText);
  // The second call reports the recorded error again.
  finished = encoder->finish();
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error().message, kRefusedText);
}

TEST(HardwareEncoder, OddOutputsOfTheTransform) {
  struct Case {
    const char* name;
    std::function<ProcessOutput()> output;
    std::optional<std::string> failure;
  };
  // need_more_input ends output handling without error. A sample status with no sample, or a
  // sample that matches no submitted input, fails the thread. No case writes a frame.
  const std::vector<Case> cases = {
      {"need more input",
       [] {
         return ProcessOutput{ProcessOutput::Status::need_more_input, std::nullopt};
       },
       std::nullopt},
      {"no sample",
       [] {
         return ProcessOutput{ProcessOutput::Status::sample, std::nullopt};
       },
       "encoder returned no output sample"},
      {"untracked",
       [] {
         platform::media::OutputSample sample;
         sample.data = {0, 0, 0, 1, 0x65, 1};
         return ProcessOutput{ProcessOutput::Status::sample, std::move(sample)};
       },
       "encoder produced an untracked frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture err;
    ScriptedRig rig;
    auto encoder = rig.create();
    ASSERT_TRUE(encoder.has_value());
    rig.media->queue_output(c.output());
    // A have_output event makes the event thread ask for the queued output.
    rig.media->post_event({platform::media::MediaEventType::have_output, {}});
    // Waiting for the single output call makes sure the event was handled before finish runs.
    ASSERT_TRUE(wait_until([&] { return rig.count_calls("process_output") == 1; }));
    auto finished = encoder->finish();
    if (c.failure) {
      ASSERT_FALSE(finished.has_value());
      EXPECT_EQ(finished.error().message, *c.failure);
      EXPECT_EQ(err.count_prefix("error: encoder thread failed: " + *c.failure), 1u);
    } else {
      EXPECT_TRUE(finished.has_value());
      EXPECT_EQ(err.count_prefix("error:"), 0u);
    }
    EXPECT_TRUE(rig.frames().empty());
  }
}

TEST(HardwareEncoder, StreamChangeRenegotiatesAndWritesNothingForIt) {
  StderrCapture err;
  platform::media::MediaScript script;
  script.stream_info = {0, false};
  ScriptedRig rig(script);
  auto encoder = rig.create();
  ASSERT_TRUE(encoder.has_value());
  // The changed stream info takes effect only through renegotiation, which reads available output
  // type 0 and sets the output type a second time.
  rig.media->update([](MediaScript& s) { s.stream_info = {2000000, false}; });
  rig.media->queue_output({ProcessOutput::Status::stream_change, {}});
  rig.media->post_event({platform::media::MediaEventType::have_output, {}});
  ASSERT_TRUE(wait_until(
      [&] { return err.count_prefix("encoder_output_renegotiated reason=stream_change") == 1; }));
  EXPECT_EQ(rig.count_calls("output_available_type 0"), 1u);
  EXPECT_EQ(rig.count_calls("set_output_type"), 2u);
  ASSERT_TRUE(hand_over(*encoder).has_value());
  ASSERT_TRUE(encoder->finish().has_value());
  // The frame after the change uses the new 2000000-byte buffer, above the 1 MiB floor. The stream
  // change itself writes no frame.
  EXPECT_EQ(rig.count_calls("process_output buffer=2000000"), 1u);
  EXPECT_EQ(rig.frames().size(), 1u);
}

TEST(HardwareEncoder, LengthPrefixedOutputIsWrittenInAnnexBForm) {
  MediaScript script;
  script.hold_outputs = true;
  // With outputs held and drain inputs dropped, the only output is the sample queued below.
  script.drain_drops_inputs = true;
  ScriptedRig rig(script);
  auto encoder = rig.create();
  ASSERT_TRUE(encoder.has_value());
  ASSERT_TRUE(wait_until([&] {
    return inspect(*encoder, [](app::EncoderState& s) { return s.mailbox.credits; }) > 0;
  }));
  ASSERT_TRUE(hand_over(*encoder).has_value());
  platform::media::OutputSample sample;
  sample.data = {0, 0, 0, 5, 0x65, 0x88, 0x84, 0x00, 0x21};
  // A set clean point marks the written frame as a keyframe.
  sample.clean_point = 1;
  rig.media->queue_output({ProcessOutput::Status::sample, sample});
  rig.media->post_event({platform::media::MediaEventType::have_output, {}});
  ASSERT_TRUE(wait_until([&] { return !rig.writer->bytes().empty(); }));
  // Finish succeeds here, unlike in the drain test that leaves a pending input, so the queued
  // sample was taken as the output for the handed-over frame.
  ASSERT_TRUE(encoder->finish().has_value());
  const auto frames = rig.frames();
  ASSERT_EQ(frames.size(), 1u);
  // The four-byte length 5 is replaced by a 00 00 00 01 start code, and the rest is unchanged.
  const std::vector<std::byte> expected = {std::byte{0},    std::byte{0},    std::byte{0},
                                           std::byte{1},    std::byte{0x65}, std::byte{0x88},
                                           std::byte{0x84}, std::byte{0x00}, std::byte{0x21}};
  EXPECT_EQ(frames[0].data, expected);
  EXPECT_TRUE(frames[0].keyframe);
}

}  // namespace
