/*
 * Each test checks one switch of the ScriptedMedia script against the interfaces the encoder uses:
 * enumeration and activation, codec settings and their read-back, conversion, encoding, draining,
 * events and queued outputs. Some switches are changed through update() while a transform or
 * processor is live, which shows the script is consulted on each call. The encoding tests go
 * through EncoderDriver, so each input is sent only against a request for input. Each injected
 * error comes back with its message followed by a parenthesised code, and each call is recorded as
 * a text line that the tests search for.
 */
#include "platform/media/scripted_media.hpp"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "platform/media/media_error.hpp"
#include "tests/media/encoder_driver.hpp"

namespace {

using namespace platform::media;
using media_test::EncoderDriver;
using ::testing::Contains;

// Each injected failure uses the same code, so every expected message below is the given text
// followed by the same parenthesised code.
Error refused(std::string text) { return media_error(MediaCode::invalid_argument, text); }

std::unique_ptr<EncoderTransform> activate(ScriptedMedia& media) {
  // The default script offers exactly one encoder, and at(0) throws if none is listed.
  auto encoders = media.enumerate_h264_encoders();
  EXPECT_EQ(encoders.size(), 1u);
  auto transform = encoders.at(0)->activate();
  EXPECT_TRUE(transform);
  return std::move(*transform);
}

InputSample input(const Nv12Surface& surface, std::int64_t index) {
  // Input i is stamped at 333333 times i with a duration of 333333, so each output can be matched
  // to its input by time. Every input shares the one surface.
  return {surface.share(), MediaTime{333333 * index}, MediaTime{333333}};
}

TEST(ScriptedMedia, EnumerationAndActivationFailures) {
  ScriptedMedia none({.no_encoder = true});
  EXPECT_TRUE(none.enumerate_h264_encoders().empty());

  ScriptedMedia empty({.empty_first_entry = true});
  auto entries = empty.enumerate_h264_encoders();
  // empty_first_entry yields two entries with a null first one, which tests whether a caller skips
  // the null entry.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], nullptr);

  ScriptedMedia failing({.activation_error = refused("no activation")});
  auto transform = failing.enumerate_h264_encoders().at(0)->activate();
  ASSERT_FALSE(transform);
  EXPECT_EQ(transform.error().message, "no activation (0x80070057)");

  ScriptedMedia no_device({.device_error = refused("no device")});
  EXPECT_FALSE(no_device.create_device({.video_support = true}));
  // The call is logged even though the device creation fails.
  EXPECT_THAT(no_device.calls(), Contains("create_device video_support=true"));
}

TEST(ScriptedMedia, RefusedSettingsAndLowLatencyReadBackAsNumber) {
  // Only the listed property is refused, so low_latency_mode is still accepted. Once set to the
  // bool true, it reads back as the number 1.
  ScriptedMedia media({.refused_settings = {{CodecProperty::quality_vs_speed, refused("q")}},
                       .low_latency_readback = CodecValue{std::uint32_t{1}}});
  auto transform = activate(media);
  EXPECT_FALSE(transform->set_codec_value(CodecProperty::quality_vs_speed, std::uint32_t{33}));
  EXPECT_TRUE(transform->set_codec_value(CodecProperty::low_latency_mode, true));
  EXPECT_EQ(transform->get_codec_value(CodecProperty::low_latency_mode),
            CodecValue{std::uint32_t{1}});
  EXPECT_THAT(media.calls(), Contains("set_codec_value quality_vs_speed=33"));
  EXPECT_THAT(media.calls(), Contains("set_codec_value low_latency_mode=true"));

  // After the update, the same live transform fails the read-back, which shows the script is read
  // on each call.
  media.update([](MediaScript& script) { script.low_latency_readback_error = refused("gone"); });
  EXPECT_FALSE(transform->get_codec_value(CodecProperty::low_latency_mode));
}

TEST(ScriptedMedia, ConversionFailsOnRequest) {
  ScriptedMedia media;
  auto device = media.create_device({});
  ASSERT_TRUE(device);
  auto processor = (*device)->create_video_processor({{64, 64}, {64, 64}, 30});
  ASSERT_TRUE(processor);
  auto surface = (*device)->create_nv12_surface({64, 64});
  ASSERT_TRUE(surface);
  auto frame = BgraFrame::create({64, 64});
  ASSERT_TRUE(frame);
  // The first conversion succeeds, then the update makes the same processor and surface fail.
  EXPECT_TRUE((*processor)->process(frame->view(), *surface));
  media.update([](MediaScript& script) { script.conversion_error = refused("lost"); });
  auto result = (*processor)->process(frame->view(), *surface);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "lost (0x80070057)");
}

TEST(ScriptedMedia, OneOutputPerInputWithTimesAndForcedKeyframe) {
  ScriptedMedia media;
  auto transform = activate(media);
  auto surface = Nv12Surface::create({64, 64});
  ASSERT_TRUE(surface);
  EncoderDriver driver(*transform);
  ASSERT_TRUE(driver.start());
  // Only input 2 forces a keyframe, set through the codec property just before its input is sent.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(driver.submit(input(*surface, i), i == 2));
  ASSERT_TRUE(driver.drain());
  auto outputs = driver.outputs();
  ASSERT_EQ(outputs.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(outputs[i].time, MediaTime{333333 * i});
    // The first output and the forced one are clean points (1), and the other two report 0.
    EXPECT_EQ(outputs[i].clean_point, std::optional<std::uint32_t>(i == 0 || i == 2 ? 1 : 0));
  }
  EXPECT_THAT(media.calls(), Contains("process_message drain"));
  EXPECT_THAT(media.calls(), Contains("set_codec_value force_keyframe=true"));
}

TEST(ScriptedMedia, HeldInputsAndADrainThatDropsThem) {
  // Two initial requests let both submits go through, hold_outputs keeps both inputs inside the
  // transform, and the drain drops them, so no output ever arrives.
  ScriptedMedia media({.initial_input_requests = 2, .hold_outputs = true,
                       .drain_drops_inputs = true});
  auto transform = activate(media);
  auto surface = Nv12Surface::create({64, 64});
  ASSERT_TRUE(surface);
  EncoderDriver driver(*transform);
  ASSERT_TRUE(driver.start());
  ASSERT_TRUE(driver.submit(input(*surface, 0)));
  ASSERT_TRUE(driver.submit(input(*surface, 1)));
  EXPECT_EQ(media.inputs_inside(), 2u);
  ASSERT_TRUE(driver.drain());
  EXPECT_TRUE(driver.outputs().empty());
}

TEST(ScriptedMedia, BrokenEventsAndQueuedOutputs) {
  ScriptedMedia media;
  auto transform = activate(media);
  auto events = transform->events();
  // The armed failure makes the next get_event call fail outright, ahead of the posted error
  // event. That event then arrives as a successful get whose status holds the error.
  media.fail_next_event(refused("event lost"));
  media.post_event({MediaEventType::error, std::unexpected(refused("device removed"))});
  auto first = events->get_event();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "event lost (0x80070057)");
  auto second = events->get_event();
  ASSERT_TRUE(second);
  ASSERT_FALSE(second->status);
  EXPECT_EQ(second->status.error().message, "device removed (0x80070057)");

  // process_output returns the queued results in order, whatever buffer is passed in.
  media.queue_output({ProcessOutput::Status::stream_change, std::nullopt});
  OutputSample prefixed;
  // The data has a 4-byte length prefix, and it comes back byte for byte unchanged with no clean
  // point set.
  prefixed.data = {0, 0, 0, 5, 0x65, 0x88, 0x84, 0x00, 0x21};
  media.queue_output({ProcessOutput::Status::sample, prefixed});
  media.queue_output({ProcessOutput::Status::sample, std::nullopt});
  auto change = transform->process_output(std::nullopt);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->status, ProcessOutput::Status::stream_change);
  auto bytes = transform->process_output(std::nullopt);
  ASSERT_TRUE(bytes && bytes->sample);
  EXPECT_EQ(bytes->sample->data, prefixed.data);
  EXPECT_FALSE(bytes->sample->clean_point);
  auto empty = transform->process_output(std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, ProcessOutput::Status::sample);
  EXPECT_FALSE(empty->sample);
  // With the queue used up, even a 1 MiB buffer gets need_more_input.
  auto nothing = transform->process_output(OutputSample::with_buffer(1 << 20));
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->status, ProcessOutput::Status::need_more_input);
}

}  // namespace
