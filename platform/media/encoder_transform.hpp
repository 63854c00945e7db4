#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/media/image.hpp"
#include "platform/media/media_event_queue.hpp"
#include "src/error.hpp"

namespace platform::media {

// Sample times and durations count 100-nanosecond units.
using MediaTime = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

enum class CodecProperty {
  rate_control_mode,  // RateControlMode as a number
  mean_bitrate,       // bits per second
  quality_vs_speed,   // 0 (fastest) to 100 (best quality)
  low_latency_mode,   // a flag
  force_keyframe,     // a flag: the next input becomes an IDR picture
};

enum class RateControlMode : std::uint32_t { cbr = 0, peak_constrained_vbr = 2, quality = 3 };

// A codec value is a number or a flag; a flag given as the number 1 is a different value.
using CodecValue = std::variant<std::uint32_t, bool>;

enum class VideoFormat { nv12, h264 };

enum class H264Profile : std::uint32_t { baseline = 66, main = 77, high = 100 };

// A progressive, square-pixel video type. The optional members describe the encoded stream.
struct VideoType {
  VideoFormat format = VideoFormat::nv12;
  Size size;
  std::uint32_t fps = 0;  // frames per second
  std::optional<std::uint32_t> average_bitrate;
  std::optional<H264Profile> profile;
  std::optional<std::uint32_t> b_frames;
  std::optional<std::uint32_t> gop_size;
};

enum class TransformMessage {
  begin_streaming,
  start_of_stream,
  end_of_stream,  // no input follows
  drain,          // raise drain_complete once every input given so far has come out
  end_streaming,
};

struct OutputStreamInfo {
  std::uint32_t buffer_size = 0;  // the smallest output buffer a caller should give
  bool provides_samples = false;  // the transform allocates its output samples
};

struct InputSample {
  std::shared_ptr<const Nv12Image> picture;
  MediaTime time{0};
  MediaTime duration{0};
};

struct OutputSample {
  std::vector<std::uint8_t> data;  // one access unit, Annex B or length-prefixed
  std::size_t max_length = 0;      // room of a caller's buffer; 0 when the transform made it
  MediaTime time{0};
  MediaTime duration{0};
  std::optional<std::uint32_t> clean_point;  // non-zero on a keyframe; absent when unknown

  static OutputSample with_buffer(std::size_t length) {
    OutputSample sample;
    sample.data.reserve(length);
    sample.max_length = length;
    return sample;
  }
};

struct ProcessOutput {
  enum class Status { sample, need_more_input, stream_change };
  Status status = Status::sample;
  std::optional<OutputSample> sample;  // may be empty even with Status::sample
};

// An asynchronous H.264 encoder: it asks for each input with a need_input event, announces
// each output with have_output, and gives exactly one output per input. Calls other than the
// event wait are made by one thread at a time (the caller serialises them).
class EncoderTransform {
 public:
  virtual ~EncoderTransform() = default;
  virtual std::shared_ptr<MediaEventQueue> events() = 0;
  virtual Result<void> set_codec_value(CodecProperty property, CodecValue value) = 0;
  virtual Result<CodecValue> get_codec_value(CodecProperty property) = 0;
  virtual Result<void> set_output_type(const VideoType& type) = 0;
  virtual Result<void> set_input_type(const VideoType& type) = 0;
  virtual Result<VideoType> output_available_type(std::uint32_t index) = 0;
  virtual Result<void> process_message(TransformMessage message) = 0;
  virtual Result<OutputStreamInfo> output_stream_info() = 0;
  // Allowed once per need_input event.
  virtual Result<void> process_input(InputSample sample) = 0;
  // Give a buffer made with OutputSample::with_buffer unless the transform provides samples.
  virtual Result<ProcessOutput> process_output(std::optional<OutputSample> buffer) = 0;
};

// One encoder that can be created; an enumeration may hold empty entries.
class EncoderActivation {
 public:
  virtual ~EncoderActivation() = default;
  virtual std::string name() const = 0;
  virtual Result<std::unique_ptr<EncoderTransform>> activate() = 0;
};

}  // namespace platform::media
