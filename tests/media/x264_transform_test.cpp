/*
 * Drives an x264-backed H.264 encoder transform through EncoderDriver and checks what it promises.
 * Each input gives one output with that input's time and duration. Keyframes come at each GOP
 * start or on request, with parameter sets in front, and the SPS is constrained baseline at a
 * level chosen from size, rate and bitrate. Settings, types and inputs that would break that
 * contract are refused. Configuration must come in order: codec values, then the output type, then
 * the input type; input is accepted only after start_of_stream has made the transform ask for it.
 */
#include "platform/media/x264_transform.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/media/h264_level.hpp"
#include "tests/media/encoder_driver.hpp"

namespace {

using namespace platform::media;
using media_test::EncoderDriver;
using media_test::nal_types;

// Time step and duration given to each frame in the 30 fps tests; 166666, used in the 60 fps
// tests, is half of it.
constexpr MediaTime frame_duration{333333};

// Codec values go first, then the output type, then the input type, which is refused until an
// output type exists. gop_size equals fps, so at 30 fps an IDR is due every 30 frames, and
// b_frames is 0 because B frames are refused. A failing setter is reported through EXPECT_TRUE, so
// the caller still gets the transform back.
std::unique_ptr<EncoderTransform> configured(Size size, std::uint32_t fps,
                                             std::uint32_t bitrate, int threads = 2) {
  auto transform = make_x264_transform(X264Options{.threads = threads});
  EXPECT_TRUE(transform->set_codec_value(CodecProperty::rate_control_mode, std::uint32_t{0}));
  EXPECT_TRUE(transform->set_codec_value(CodecProperty::mean_bitrate, bitrate));
  EXPECT_TRUE(transform->set_codec_value(CodecProperty::quality_vs_speed, std::uint32_t{33}));
  EXPECT_TRUE(transform->set_codec_value(CodecProperty::low_latency_mode, true));
  VideoType output{.format = VideoFormat::h264, .size = size, .fps = fps,
                   .average_bitrate = bitrate, .profile = H264Profile::baseline,
                   .b_frames = 0, .gop_size = fps};
  EXPECT_TRUE(transform->set_output_type(output));
  EXPECT_TRUE(transform->set_input_type(VideoType{.format = VideoFormat::nv12, .size = size,
                                                  .fps = fps}));
  return transform;
}

// A picture that changes from frame to frame, so that P pictures carry something.
std::shared_ptr<const Nv12Image> picture(Size size, int index) {
  auto surface = Nv12Surface::create(size);
  EXPECT_TRUE(surface);
  Nv12Image& image = surface->image();
  for (std::uint32_t y = 0; y < size.height; ++y) {
    for (std::uint32_t x = 0; x < size.width; ++x) {
      // Luma ramps diagonally and shifts by 3 per frame while staying within 16..215: at x = 10, y
      // = 5 and index 2 the sample is 16 + (10 + 5 + 6) % 200 = 37.
      image.y()[y * image.y_stride() + x] = static_cast<std::uint8_t>(16 + (x + y + index * 3) % 200);
    }
  }
  // NV12 chroma has half as many rows, each holding interleaved U and V bytes across the full
  // width; 128 is neutral chroma, so only luma differs between frames.
  for (std::uint32_t y = 0; y < size.height / 2; ++y) {
    std::fill_n(image.uv() + y * image.uv_stride(), size.width, std::uint8_t{128});
  }
  return surface->share();
}

TEST(X264Transform, EveryInputGivesOneOutputWithItsTimeAndKeyframesFollowTheGop) {
  const Size size{320, 240};
  auto transform = configured(size, 30, 1'000'000);
  EncoderDriver driver(*transform);
  ASSERT_TRUE(driver.start());
  // 45 frames cover two GOP starts, at 0 and 30, with P frames between them.
  constexpr int frames = 45;
  for (int i = 0; i < frames; ++i) {
    ASSERT_TRUE(driver.submit({picture(size, i), frame_duration * i, frame_duration}));
  }
  // drain must flush every frame still inside the encoder before the outputs are read.
  ASSERT_TRUE(driver.drain());
  auto outputs = driver.outputs();
  ASSERT_EQ(outputs.size(), std::size_t{frames});
  for (int i = 0; i < frames; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outputs[i].time, frame_duration * i);
    EXPECT_EQ(outputs[i].duration, frame_duration);
    // The first three bytes must be zero, the start of a four-byte Annex B start code, and at
    // least a start code and a NAL header must be present.
    ASSERT_GE(outputs[i].data.size(), 5u);
    EXPECT_TRUE(std::equal(outputs[i].data.begin(), outputs[i].data.begin() + 3,
                           std::vector<std::uint8_t>{0, 0, 0}.begin()));
    // With gop_size 30 the keyframes are frames 0 and 30; clean_point must be 1 there and 0
    // elsewhere, never left unset.
    const bool key = i % 30 == 0;
    EXPECT_EQ(outputs[i].clean_point, std::optional<std::uint32_t>(key ? 1 : 0));
    auto types = nal_types(outputs[i].data);
    // NAL type 5 is an IDR slice, and it must appear on exactly the keyframes.
    EXPECT_EQ(std::count(types.begin(), types.end(), 5) > 0, key);
    EXPECT_EQ(std::count(types.begin(), types.end(), 7) > 0, key);  // SPS on every IDR
  }
}

TEST(X264Transform, ForcedKeyframeIsAnIdrWithParameterSets) {
  const Size size{160, 96};
  auto transform = configured(size, 30, 500'000);
  EncoderDriver driver(*transform);
  ASSERT_TRUE(driver.start());
  for (int i = 0; i < 8; ++i) {
    // The second argument of submit asks for a keyframe at frame 5, in the middle of a GOP.
    ASSERT_TRUE(driver.submit({picture(size, i), frame_duration * i, frame_duration}, i == 5));
  }
  ASSERT_TRUE(driver.drain());
  auto outputs = driver.outputs();
  ASSERT_EQ(outputs.size(), 8u);
  // Frame 0 is left out because it is an IDR by the GOP anyway.
  for (int i = 1; i < 8; ++i) {
    SCOPED_TRACE(i);
    auto types = nal_types(outputs[i].data);
    if (i == 5) {
      EXPECT_EQ(outputs[i].clean_point, std::optional<std::uint32_t>(1));
      // A forced keyframe carries SPS (7) and PPS (8) as well as the IDR slice (5).
      for (int type : {7, 8, 5}) EXPECT_NE(std::find(types.begin(), types.end(), type), types.end());
    } else {
      EXPECT_EQ(outputs[i].clean_point, std::optional<std::uint32_t>(0));
      EXPECT_EQ(std::find(types.begin(), types.end(), 7), types.end());
      // Every other frame carries a non-IDR slice (type 1) and no SPS.
      EXPECT_NE(std::find(types.begin(), types.end(), 1), types.end());
    }
  }
}

TEST(X264Transform, DrainCompletesWithFramesInFlightAndWithoutAny) {
  const Size size{1280, 720};
  auto transform = configured(size, 60, 4'000'000);
  EncoderDriver driver(*transform);
  ASSERT_TRUE(driver.start());
  // The second input is asked for while the first is encoded; drain right behind it.
  ASSERT_TRUE(driver.submit({picture(size, 0), MediaTime{0}, MediaTime{166666}}));
  ASSERT_TRUE(driver.submit({picture(size, 1), MediaTime{166666}, MediaTime{166666}}));
  ASSERT_TRUE(driver.drain());
  // Both frames come out even though drain followed them while they were still in flight.
  EXPECT_EQ(driver.outputs().size(), 2u);

  auto idle = configured(size, 60, 4'000'000);
  EncoderDriver idle_driver(*idle);
  ASSERT_TRUE(idle_driver.start());
  // Draining straight after start, with no input, still completes and yields nothing.
  ASSERT_TRUE(idle_driver.drain());
  EXPECT_TRUE(idle_driver.outputs().empty());

  // Never streamed at all.
  auto unopened = make_x264_transform({});
  EncoderDriver unopened_driver(*unopened);
  ASSERT_TRUE(unopened_driver.drain());
}

TEST(X264Transform, SequenceParametersAreConstrainedBaselineAtTheLevelOfSizeAndRate) {
  const Size size{1920, 1080};
  // Four threads for 1920x1080 at 60 fps and 20 Mbit/s, which the level table below maps to level
  // 4.2.
  auto transform = configured(size, 60, 20'000'000, 4);
  EncoderDriver driver(*transform);
  ASSERT_TRUE(driver.start());
  ASSERT_TRUE(driver.submit({picture(size, 0), MediaTime{0}, MediaTime{166666}}));
  ASSERT_TRUE(driver.drain());
  auto outputs = driver.outputs();
  ASSERT_EQ(outputs.size(), 1u);
  const auto& data = outputs[0].data;
  // A three-byte start code followed by NAL header 0x67, which is nal_ref_idc 3 and type 7, the
  // SPS.
  const std::uint8_t sps_start[] = {0, 0, 1, 0x67};
  auto sps = std::search(data.begin(), data.end(), std::begin(sps_start), std::end(sps_start));
  ASSERT_NE(sps, data.end());
  // More than 7 bytes from the match, so sps[4], sps[5] and sps[6] (profile, constraint flags,
  // level) are in range.
  ASSERT_GT(data.end() - sps, 7);
  EXPECT_EQ(sps[4], 66);            // profile_idc: baseline
  EXPECT_TRUE(sps[5] & 0x40);       // constraint_set1: constrained baseline
  EXPECT_EQ(sps[6], 42);            // level 4.2
}

TEST(X264Transform, LevelFollowsSizeRateAndBitrate) {
  struct Case {
    Size size;
    std::uint32_t fps;
    std::uint32_t bitrate;
    std::uint32_t level;
  };
  // Bitrate alone can raise the level: 1280x720 at 30 fps is 3.1 at 2.5 Mbit/s but 3.2 at 16
  // Mbit/s.
  for (const Case& c : {Case{{1920, 1080}, 60, 20'000'000, 42},
                        Case{{1920, 1080}, 30, 8'000'000, 40},
                        Case{{1280, 720}, 30, 2'500'000, 31},
                        Case{{1280, 720}, 30, 16'000'000, 32},
                        Case{{640, 480}, 30, 1'000'000, 30},
                        Case{{3840, 2160}, 60, 40'000'000, 52}}) {
    SCOPED_TRACE(std::to_string(c.size.width) + "x" + std::to_string(c.size.height));
    EXPECT_EQ(h264_level_idc(c.size, c.fps, c.bitrate), c.level);
  }
}

// Size of the first picture's output, encoded at `bitrate`.
std::size_t first_output_size(std::uint32_t bitrate) {
  const Size size{320, 240};
  auto transform = configured(size, 30, bitrate);
  EncoderDriver driver(*transform);
  EXPECT_TRUE(driver.start());
  EXPECT_TRUE(driver.submit({picture(size, 0), MediaTime{0}, frame_duration}));
  EXPECT_TRUE(driver.drain());
  auto outputs = driver.outputs();
  // Zero when no output appeared, so a caller's size comparison fails instead of indexing an empty
  // list.
  return outputs.empty() ? 0 : outputs[0].data.size();
}

// x264 takes its rates in whole kbit/s and multiplies them by 1000 in an int, so the largest
// bitrate it can take is the one that rounds to INT_MAX / 1000 kbit/s; above it the setting
// and the output type are refused rather than wrapped to some other rate.
TEST(X264Transform, BitrateUpToWhatX264TakesIsEncodedAndAboveItRefused) {
  // INT_MAX 2147483647 / 1000 is 2147483.647. So 2147483499 bit/s rounds to 2147483 kbit/s and is
  // taken, while 2147483500 rounds to 2147484, whose product with 1000 no longer fits an int.
  // Every value in this list, up to UINT32_MAX, is at or above that and is tried on a fresh
  // transform.
  for (std::uint32_t bitrate : {2'147'483'500u, 4'294'966'795u, 4'294'966'796u, 4'294'967'295u}) {
    SCOPED_TRACE(bitrate);
    auto transform = make_x264_transform({});
    auto set = transform->set_codec_value(CodecProperty::mean_bitrate, bitrate);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message, "the bitrate exceeds 2147483499 bit/s (0x80070057)");
    // The same bitrate is refused in an output type too, not only as a codec value.
    EXPECT_FALSE(transform->set_output_type(VideoType{.format = VideoFormat::h264,
                                                      .size = {320, 240}, .fps = 30,
                                                      .average_bitrate = bitrate, .b_frames = 0}));
  }
  // The largest keeps the picture's detail that 1 kbit/s starves.
  const std::size_t starved = first_output_size(1000);
  const std::size_t largest = first_output_size(2'147'483'499);
  // The largest accepted bitrate must give more than four times the bytes of the 1 kbit/s encode
  // of the same first picture.
  EXPECT_GT(largest, 4 * starved) << starved << " bytes at 1 kbit/s";
}

TEST(X264Transform, RefusesWhatWouldBreakOneOutputPerInput) {
  auto transform = make_x264_transform({});
  const Size size{320, 240};
  VideoType output{.format = VideoFormat::h264, .size = size, .fps = 30,
                   .average_bitrate = 1'000'000, .b_frames = 2};
  EXPECT_FALSE(transform->set_output_type(output));
  EXPECT_FALSE(transform->set_input_type(VideoType{.format = VideoFormat::nv12, .size = size,
                                                   .fps = 30}))
      << "the input type needs the output type first";
  output.b_frames = 0;
  ASSERT_TRUE(transform->set_output_type(output));
  ASSERT_TRUE(transform->set_input_type(VideoType{.format = VideoFormat::nv12, .size = size,
                                                  .fps = 30}));
  // force_keyframe takes a boolean flag, so a uint32 of 1 is refused, while low_latency_mode set
  // as a bool reads back as the same CodecValue.
  auto ui4 = transform->set_codec_value(CodecProperty::force_keyframe, std::uint32_t{1});
  ASSERT_FALSE(ui4);
  EXPECT_EQ(ui4.error().message, "a flag was expected (0xC00D36B4)");
  ASSERT_TRUE(transform->set_codec_value(CodecProperty::low_latency_mode, true));
  EXPECT_EQ(transform->get_codec_value(CodecProperty::low_latency_mode), CodecValue{true});
  // Rate-control mode 3 is refused, unlike the 0 that configured uses.
  EXPECT_FALSE(transform->set_codec_value(CodecProperty::rate_control_mode, std::uint32_t{3}));

  // Input before the transform asked for it.
  auto early = transform->process_input({picture(size, 0), MediaTime{0}, frame_duration});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message, "the encoder did not ask for input (0xC00D36B5)");
  // start_of_stream makes the transform post need_input on its event queue; only after that is
  // process_input accepted.
  ASSERT_TRUE(transform->process_message(TransformMessage::start_of_stream));
  auto event = transform->events()->get_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type, MediaEventType::need_input);
  // A 160x96 picture against a 320x240 input type is refused, and the right-sized picture just
  // after it is still accepted.
  EXPECT_FALSE(transform->process_input({picture({160, 96}, 0), MediaTime{0}, frame_duration}))
      << "a picture of another size";
  ASSERT_TRUE(transform->process_input({picture(size, 0), MediaTime{0}, frame_duration}));
  auto output_empty = transform->process_output(OutputSample::with_buffer(4));
  // Either nothing is ready yet or the one output does not fit four bytes.
  if (output_empty) {
    EXPECT_EQ(output_empty->status, ProcessOutput::Status::need_more_input);
  } else {
    EXPECT_EQ(output_empty.error().message, "the output buffer is too small (0x8007007A)");
  }
}

TEST(X264Transform, DestroyingTheTransformWakesAWaitingEventThread) {
  auto transform = make_x264_transform({});
  // The event source sits in its own variable, so the waiter can still reach it after
  // transform.reset().
  auto events = transform->events();
  std::thread waiter([&] {
    auto event = events->get_event();
    // Once the transform is destroyed, get_event must return an empty result instead of an event.
    EXPECT_FALSE(event);
  });
  transform.reset();
  // If destruction did not wake get_event, join would block here and the test would hang.
  waiter.join();
}

}  // namespace
