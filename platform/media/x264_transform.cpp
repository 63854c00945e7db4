/*
 * Implements the H.264 encoder transform with the x264 library, together with the live media
 * system that offers it as the only encoder. Settings and media types are gathered under `mutex_`
 * until `begin_streaming` opens x264 with them; after that only `force_keyframe` can still change.
 * A worker thread takes queued inputs, encodes each without the lock, and posts one event per
 * picture: `have_output` or `error`. Input is paced by `need_input` events: `process_input`
 * consumes one request, and the worker posts the next as it takes each job. A drain lets the
 * worker finish the queue before it posts `drain_complete`.
 */
#include "platform/media/x264_transform.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

extern "C" {
#include <x264.h>
}

#include "platform/media/cpu_device.hpp"
#include "platform/media/h264_level.hpp"
#include "platform/media/media_error.hpp"

namespace platform::media {
namespace {

struct X264Closer {
  void operator()(x264_t* encoder) const { x264_encoder_close(encoder); }
};
using X264Handle = std::unique_ptr<x264_t, X264Closer>;

// Used until a `quality_vs_speed` setting arrives, so by default `x264_preset_for` picks
// "superfast".
constexpr std::uint32_t default_quality_vs_speed = 50;

// x264 takes its rates in whole kbit/s and multiplies them by 1000 in an int.
constexpr std::uint64_t max_kbps = std::numeric_limits<int>::max() / 1000;
// With a 32-bit int, `max_kbps` is 2147483, so `max_bitrate` is 2147483499. Adding 500 and
// dividing by 1000 in `open_encoder` still gives 2147483, and the product with 1000 fits in an
// int.
constexpr std::uint64_t max_bitrate = max_kbps * 1000 + 499;  // the largest that rounds to it

Result<void> check_bitrate(std::uint32_t bitrate) {
  if (bitrate > max_bitrate) {
    return media_fail(MediaCode::invalid_argument,
                      "the bitrate exceeds " + std::to_string(max_bitrate) + " bit/s");
  }
  return {};
}

const char* profile_name(H264Profile profile) {
  switch (profile) {
    case H264Profile::baseline: return "baseline";
    case H264Profile::main: return "main";
    case H264Profile::high: return "high";
  }
  return "baseline";
}

class X264Transform final : public EncoderTransform {
 public:
  explicit X264Transform(X264Options options) : options_(std::move(options)) {}

  ~X264Transform() override {
    stop_worker();
    events_->shutdown();
  }

  std::shared_ptr<MediaEventQueue> events() override { return events_; }

  Result<void> set_codec_value(CodecProperty property, CodecValue value) override {
    std::lock_guard lock(mutex_);
    // `force_keyframe` is accepted at any time, even while streaming; it only marks the next input
    // passed to `process_input`.
    if (property == CodecProperty::force_keyframe) {
      auto flag = std::get_if<bool>(&value);
      if (!flag) return media_fail(MediaCode::invalid_type, "a flag was expected");
      force_keyframe_ = *flag;
      return {};
    }
    // The encoder exists from `begin_streaming` onward, and it is not closed when streaming ends,
    // so every other setting is frozen for the rest of this transform's life.
    if (encoder_) {
      return media_fail(MediaCode::not_implemented,
                        "the setting cannot change while the encoder streams");
    }
    switch (property) {
      case CodecProperty::low_latency_mode: {
        auto flag = std::get_if<bool>(&value);
        if (!flag) return media_fail(MediaCode::invalid_type, "a flag was expected");
        low_latency_ = *flag;
        return {};
      }
      case CodecProperty::rate_control_mode: {
        auto number = std::get_if<std::uint32_t>(&value);
        if (!number) return media_fail(MediaCode::invalid_type, "a number was expected");
        // Only constant bitrate is accepted and nothing is stored; `get_codec_value` always
        // reports cbr.
        if (*number != static_cast<std::uint32_t>(RateControlMode::cbr)) {
          return media_fail(MediaCode::not_implemented, "only constant bitrate is supported");
        }
        return {};
      }
      case CodecProperty::mean_bitrate: {
        auto number = std::get_if<std::uint32_t>(&value);
        if (!number) return media_fail(MediaCode::invalid_type, "a number was expected");
        if (*number == 0) return media_fail(MediaCode::invalid_argument, "the bitrate is 0");
        // A bitrate set here overrides the output type's `average_bitrate` when the encoder is
        // opened.
        if (auto checked = check_bitrate(*number); !checked) return checked;
        mean_bitrate_ = *number;
        return {};
      }
      case CodecProperty::quality_vs_speed: {
        auto number = std::get_if<std::uint32_t>(&value);
        if (!number) return media_fail(MediaCode::invalid_type, "a number was expected");
        if (*number > 100) {
          return media_fail(MediaCode::invalid_argument, "quality versus speed exceeds 100");
        }
        quality_vs_speed_ = *number;
        return {};
      }
      case CodecProperty::force_keyframe: break;
    }
    return media_fail(MediaCode::not_implemented, "unknown codec property");
  }

  Result<CodecValue> get_codec_value(CodecProperty property) override {
    std::lock_guard lock(mutex_);
    switch (property) {
      case CodecProperty::rate_control_mode:
        return CodecValue{static_cast<std::uint32_t>(RateControlMode::cbr)};
      case CodecProperty::mean_bitrate:
        if (!mean_bitrate_) return media_fail(MediaCode::not_initialized, "no bitrate is set");
        return CodecValue{*mean_bitrate_};
      case CodecProperty::quality_vs_speed: return CodecValue{quality_vs_speed_};
      case CodecProperty::low_latency_mode: return CodecValue{low_latency_};
      case CodecProperty::force_keyframe: return CodecValue{force_keyframe_};
    }
    return media_fail(MediaCode::not_implemented, "unknown codec property");
  }

  Result<void> set_output_type(const VideoType& type) override {
    std::lock_guard lock(mutex_);
    if (encoder_) return media_fail(MediaCode::not_implemented, "the encoder streams already");
    if (type.format != VideoFormat::h264) {
      return media_fail(MediaCode::invalid_type, "the output must be H.264");
    }
    if (auto checked = check_picture(type); !checked) return checked;
    // An absent `average_bitrate` counts as 0 and passes here; `open_encoder` later insists on a
    // non-zero rate from one source or the other.
    if (auto checked = check_bitrate(type.average_bitrate.value_or(0)); !checked) return checked;
    // Each picture must come out before the next goes in.
    if (type.b_frames.value_or(0) != 0) {
      return media_fail(MediaCode::invalid_type, "B-pictures are not supported");
    }
    // Any earlier input type is dropped, so after a new output type the input type must be set
    // again before streaming.
    output_type_ = type;
    input_type_.reset();
    return {};
  }

  Result<void> set_input_type(const VideoType& type) override {
    std::lock_guard lock(mutex_);
    if (encoder_) return media_fail(MediaCode::not_implemented, "the encoder streams already");
    if (!output_type_) {
      return media_fail(MediaCode::not_initialized, "the output type must be set first");
    }
    if (type.format != VideoFormat::nv12) {
      return media_fail(MediaCode::invalid_type, "the input must be NV12");
    }
    if (auto checked = check_picture(type); !checked) return checked;
    // The input may not rescale or change the rate: its size and fps must equal the output's.
    if (type.size != output_type_->size || type.fps != output_type_->fps) {
      return media_fail(MediaCode::invalid_type,
                        "the input size and rate must equal those of the output");
    }
    input_type_ = type;
    return {};
  }

  Result<VideoType> output_available_type(std::uint32_t index) override {
    std::lock_guard lock(mutex_);
    if (index != 0 || !output_type_) {
      return media_fail(MediaCode::invalid_argument, "no output type at that index");
    }
    return *output_type_;
  }

  Result<void> process_message(TransformMessage message) override {
    std::unique_lock lock(mutex_);
    switch (message) {
      case TransformMessage::begin_streaming: return begin_streaming(lock);
      case TransformMessage::start_of_stream: {
        // Starting a stream also starts streaming if that has not happened yet. It then asks for
        // one input, unless a request is already outstanding.
        if (auto begun = begin_streaming(lock); !begun) return begun;
        accepting_ = true;
        if (input_requests_ == 0) request_input();
        return {};
      }
      case TransformMessage::end_of_stream:
        // Outstanding requests are forgotten, so `process_input` refuses until the next
        // `start_of_stream`.
        accepting_ = false;
        input_requests_ = 0;
        return {};
      case TransformMessage::drain:
        accepting_ = false;
        input_requests_ = 0;
        // With a worker running, the worker reports `drain_complete` after finishing the jobs
        // already queued. Without one, nothing is queued and the drain completes at once.
        if (worker_.joinable()) {
          drain_requested_ = true;
          wake_.notify_all();
        } else {
          events_->post({MediaEventType::drain_complete, {}});
        }
        return {};
      case TransformMessage::end_streaming:
        // `stop_worker` takes `mutex_` itself, and `std::mutex` cannot be locked twice, so the
        // lock must be released first.
        lock.unlock();
        stop_worker();
        return {};
    }
    return media_fail(MediaCode::invalid_argument, "unknown message");
  }

  Result<OutputStreamInfo> output_stream_info() override {
    return OutputStreamInfo{0, true};
  }

  Result<void> process_input(InputSample sample) override {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
    // A failed encode rejects everything from then on with the same error. Otherwise input is
    // taken only while the stream accepts and a `need_input` is still outstanding.
    if (!accepting_ || input_requests_ == 0) {
      return media_fail(MediaCode::not_accepting, "the encoder did not ask for input");
    }
    if (!sample.picture || sample.picture->size() != input_type_->size) {
      return media_fail(MediaCode::invalid_argument,
                        "the picture does not match the input type");
    }
    // One request is used up per input. The forced keyframe flag moves into the job and is
    // cleared, so it applies to exactly this picture.
    --input_requests_;
    inputs_.push_back(Job{std::move(sample), force_keyframe_});
    force_keyframe_ = false;
    wake_.notify_all();
    return {};
  }

  Result<ProcessOutput> process_output(std::optional<OutputSample> buffer) override {
    std::lock_guard lock(mutex_);
    // With nothing encoded yet, the answer is `need_more_input` rather than an error.
    if (outputs_.empty()) return ProcessOutput{ProcessOutput::Status::need_more_input, {}};
    OutputSample sample = std::move(outputs_.front());
    if (buffer) {
      if (sample.data.size() > buffer->max_length) {
        return media_fail(MediaCode::buffer_too_small, "the output buffer is too small");
      }
      buffer->data.assign(sample.data.begin(), sample.data.end());
      buffer->time = sample.time;
      buffer->duration = sample.duration;
      buffer->clean_point = sample.clean_point;
      sample = std::move(*buffer);
    }
    outputs_.pop_front();
    return ProcessOutput{ProcessOutput::Status::sample, std::move(sample)};
  }

 private:
  struct Job {
    InputSample sample;
    bool force_keyframe = false;
  };

  // Each dimension must be even and non-zero: 1920 by 1080 passes, while 1921 or 0 fails, as does
  // a frame rate of 0.
  static Result<void> check_picture(const VideoType& type) {
    if (type.size.width == 0 || type.size.height == 0 || type.size.width % 2 != 0 ||
        type.size.height % 2 != 0) {
      return media_fail(MediaCode::invalid_type, "the picture size must be even and non-zero");
    }
    if (type.fps == 0) return media_fail(MediaCode::invalid_type, "the frame rate is 0");
    return {};
  }

  // x264 calls this through `pf_log`. Only errors and worse are kept, cut to 255 characters with
  // trailing newlines and spaces stripped, as the most recent x264 message.
  static void log_to(void* self, int level, const char* format, va_list args) {
    if (level > X264_LOG_ERROR) return;
    char text[256];
    std::vsnprintf(text, sizeof text, format, args);
    auto* transform = static_cast<X264Transform*>(self);
    std::lock_guard lock(transform->log_mutex_);
    transform->last_log_ = text;
    while (!transform->last_log_.empty() &&
           (transform->last_log_.back() == '\n' || transform->last_log_.back() == ' ')) {
      transform->last_log_.pop_back();
    }
  }

  // Adds the latest x264 message, if any, to the error text, such as "x264 could not open the
  // encoder: " followed by that message.
  Error x264_error(MediaCode code, std::string_view what) {
    std::string text(what);
    std::lock_guard lock(log_mutex_);
    if (!last_log_.empty()) text += ": " + last_log_;
    return media_error(code, text);
  }

  // Each call adds one outstanding request and posts one `need_input`, keeping the count equal to
  // requests not yet answered.
  void request_input() {
    ++input_requests_;
    events_->post({MediaEventType::need_input, {}});
  }

  // The lock parameter is never used; it only shows that callers must hold `mutex_`. The encoder
  // is opened at most once, and a worker is started whenever none is running.
  Result<void> begin_streaming(std::unique_lock<std::mutex>&) {
    if (!encoder_) {
      if (!input_type_) {
        return media_fail(MediaCode::not_initialized, "the media types are not set");
      }
      auto opened = open_encoder();
      if (!opened) return std::unexpected(opened.error());
      encoder_ = std::move(*opened);
    }
    // `stopping_` is reset before the new worker starts, so a restart after `end_streaming` does
    // not quit at once.
    if (!worker_.joinable()) {
      stopping_ = false;
      try {
        worker_ = std::thread([this] { run_worker(); });
      } catch (const std::system_error& error) {
        return media_fail(MediaCode::failed, error.what());
      }
    }
    return {};
  }

  Result<X264Handle> open_encoder() {
    const VideoType& output = *output_type_;
    // Precedence: the `mean_bitrate` setting first, then the output type's `average_bitrate`. If
    // neither gives a non-zero value, the encoder is not opened.
    const std::uint32_t bitrate = mean_bitrate_.value_or(output.average_bitrate.value_or(0));
    if (bitrate == 0) return media_fail(MediaCode::not_initialized, "no bitrate is set");
    const char* preset =
        options_.preset.empty() ? x264_preset_for(quality_vs_speed_) : options_.preset.c_str();
    x264_param_t param;
    if (x264_param_default_preset(&param, preset, "zerolatency") < 0) {
      return media_fail(MediaCode::invalid_argument, "unknown x264 preset");
    }
    param.pf_log = &X264Transform::log_to;
    param.p_log_private = this;
    param.i_log_level = X264_LOG_ERROR;
    // A thread count of 0 or less leaves the choice to x264.
    param.i_threads = options_.threads > 0 ? options_.threads : X264_THREADS_AUTO;
    param.b_sliced_threads = 1;
    param.i_width = static_cast<int>(output.size.width);
    param.i_height = static_cast<int>(output.size.height);
    param.i_csp = X264_CSP_NV12;
    param.i_fps_num = output.fps;
    param.i_fps_den = 1;
    param.i_timebase_num = 1;
    param.i_timebase_den = output.fps;
    param.b_vfr_input = 0;
    // A missing `gop_size` or a `gop_size` of 0 both mean one keyframe interval per second: at 30
    // fps, `i_keyint_max` is 30.
    const std::uint32_t gop = output.gop_size.value_or(output.fps);
    param.i_keyint_max = static_cast<int>(gop == 0 ? output.fps : gop);
    param.i_scenecut_threshold = 0;  // keyframes come by the group of pictures or on request
    param.i_bframe = 0;
    param.rc.i_lookahead = 0;
    param.i_sync_lookahead = 0;
    param.rc.b_mb_tree = 0;
    // Rounds to the nearest kbit/s, with 1 as the floor. 2,500,000 bit/s gives 2500, and 400 bit/s
    // gives 1. The buffer holds `vbv_buffer_frames` frames' worth: 2500 kbps, 2 frames and 60 fps
    // give 83 kbit, clamped to between 1 and `max_kbps`.
    const std::uint64_t kbps = std::max<std::uint64_t>(1, (std::uint64_t{bitrate} + 500) / 1000);
    const std::uint64_t buffer_kbit =
        kbps * static_cast<std::uint64_t>(std::max(1, options_.vbv_buffer_frames)) / output.fps;
    param.rc.i_rc_method = X264_RC_ABR;
    param.rc.i_bitrate = static_cast<int>(kbps);
    param.rc.i_vbv_max_bitrate = static_cast<int>(kbps);
    param.rc.i_vbv_buffer_size =
        static_cast<int>(std::clamp<std::uint64_t>(buffer_kbit, 1, max_kbps));
    param.b_repeat_headers = 1;
    param.b_annexb = 1;
    param.b_aud = 0;
    // The level is derived from the picture size, frame rate and unrounded bitrate by
    // `h264_level_idc`.
    param.i_level_idc = static_cast<int>(h264_level_idc(output.size, output.fps, bitrate));
    // sRGB screens, converted with the BT.601 limited-range matrix of the video processor.
    param.vui.b_fullrange = 0;
    param.vui.i_colorprim = 1;
    param.vui.i_transfer = 13;
    param.vui.i_colmatrix = 6;
    if (x264_param_apply_profile(&param,
                                 profile_name(output.profile.value_or(H264Profile::baseline))) <
        0) {
      return std::unexpected(x264_error(MediaCode::invalid_argument, "x264 refused the profile"));
    }
    X264Handle encoder(x264_encoder_open(&param));
    if (!encoder) {
      return std::unexpected(x264_error(MediaCode::failed, "x264 could not open the encoder"));
    }
    // `encode` expects one output per input from the same call, so an encoder that would delay any
    // picture is refused here.
    if (x264_encoder_maximum_delayed_frames(encoder.get()) != 0) {
      return media_fail(MediaCode::unexpected, "x264 would hold pictures back");
    }
    return encoder;
  }

  // Leaves the x264 handle open, so a later `begin_streaming` can start a new worker with the same
  // encoder.
  void stop_worker() {
    std::unique_lock lock(mutex_);
    if (!worker_.joinable()) return;
    stopping_ = true;
    wake_.notify_all();
    // The thread is moved out and the lock released before joining, because the worker needs
    // `mutex_` to wake, see `stopping_` and return.
    std::thread worker = std::move(worker_);
    lock.unlock();
    worker.join();
    lock.lock();
    // Jobs still queued are dropped without output. The request and drain state are reset, so a
    // new stream starts from `start_of_stream`.
    inputs_.clear();
    accepting_ = false;
    input_requests_ = 0;
    drain_requested_ = false;
  }

  void run_worker() {
    std::unique_lock lock(mutex_);
    while (true) {
      // `stopping_` is tested before the queue, so pending jobs are abandoned on stop. A drain
      // with an empty queue completes here; with jobs left, they are encoded first.
      wake_.wait(lock, [&] { return stopping_ || !inputs_.empty() || drain_requested_; });
      if (stopping_) return;
      if (inputs_.empty()) {
        drain_requested_ = false;
        events_->post({MediaEventType::drain_complete, {}});
        continue;
      }
      Job job = std::move(inputs_.front());
      inputs_.pop_front();
      // The next input can queue while this one is encoded.
      if (accepting_ && !drain_requested_ && !failure_) request_input();
      lock.unlock();
      Result<OutputSample> output = encode(job);
      lock.lock();
      if (output) {
        outputs_.push_back(std::move(*output));
        events_->post({MediaEventType::have_output, {}});
      } else {
        // The first failure ends input: `process_input` returns this error from now on, and an
        // `error` event carries it to the event reader.
        failure_ = output.error();
        accepting_ = false;
        events_->post({MediaEventType::error, std::unexpected(output.error())});
      }
    }
  }

  // Runs on the worker thread alone, without the lock: the x264 handle is only used here
  // once streaming has begun.
  Result<OutputSample> encode(const Job& job) {
    const Nv12Image& picture = *job.sample.picture;
    x264_picture_t input;
    x264_picture_init(&input);
    input.img.i_csp = X264_CSP_NV12;
    input.img.i_plane = 2;
    input.img.plane[0] = const_cast<std::uint8_t*>(picture.y());
    input.img.i_stride[0] = static_cast<int>(picture.y_stride());
    input.img.plane[1] = const_cast<std::uint8_t*>(picture.uv());
    input.img.i_stride[1] = static_cast<int>(picture.uv_stride());
    // The pts counts pictures one per tick of the 1/fps timebase, and it lets the check below
    // confirm that the picture that came out is the one that went in.
    input.i_pts = next_pts_++;
    input.i_type = job.force_keyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int nal_count = 0;
    x264_picture_t output;
    const int bytes = x264_encoder_encode(encoder_.get(), &nals, &nal_count, &input, &output);
    if (bytes < 0) return std::unexpected(x264_error(MediaCode::failed, "x264 failed to encode"));
    // Zero bytes, no NAL units, or a different pts would mean x264 buffered the picture, which
    // breaks the one-in, one-out contract.
    if (bytes == 0 || nal_count == 0 || output.i_pts != input.i_pts) {
      return media_fail(MediaCode::unexpected, "x264 held a picture back");
    }
    OutputSample sample;
    // x264 lays the units of one picture out back to back.
    sample.data.assign(nals[0].p_payload, nals[0].p_payload + bytes);
    sample.time = job.sample.time;
    sample.duration = job.sample.duration;
    // The clean point follows x264's own keyframe flag, so both forced and interval keyframes are
    // marked.
    sample.clean_point = output.b_keyframe ? 1 : 0;
    return sample;
  }

  const X264Options options_;
  const std::shared_ptr<MediaEventQueue> events_ = std::make_shared<MediaEventQueue>();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<VideoType> output_type_;
  std::optional<VideoType> input_type_;
  std::optional<std::uint32_t> mean_bitrate_;
  std::uint32_t quality_vs_speed_ = default_quality_vs_speed;
  bool low_latency_ = false;
  bool force_keyframe_ = false;
  X264Handle encoder_;
  bool accepting_ = false;
  std::uint32_t input_requests_ = 0;
  std::deque<Job> inputs_;
  std::deque<OutputSample> outputs_;
  bool drain_requested_ = false;
  bool stopping_ = false;
  std::optional<Error> failure_;
  std::thread worker_;

  std::int64_t next_pts_ = 0;  // worker thread only

  std::mutex log_mutex_;
  std::string last_log_;
};

class X264Activation final : public EncoderActivation {
 public:
  explicit X264Activation(X264Options options) : options_(std::move(options)) {}
  std::string name() const override { return "x264"; }
  Result<std::unique_ptr<EncoderTransform>> activate() override {
    return make_x264_transform(options_);
  }

 private:
  X264Options options_;
};

}  // namespace

// Maps 0 to 33 to "ultrafast", 34 to 66 to "superfast" and 67 and above to "veryfast".
const char* x264_preset_for(std::uint32_t quality_vs_speed) {
  // A third of the scale and below must keep 1080p at 60 fps with four threads.
  if (quality_vs_speed <= 33) return "ultrafast";
  if (quality_vs_speed <= 66) return "superfast";
  return "veryfast";
}

std::unique_ptr<EncoderTransform> make_x264_transform(const X264Options& options) {
  return std::make_unique<X264Transform>(options);
}

Result<std::shared_ptr<Device>> LiveMediaSystem::create_device(const DeviceOptions&) {
  return std::make_shared<LiveDevice>();
}

// The list always holds exactly one activation, so x264 is both the best and the only encoder.
std::vector<std::unique_ptr<EncoderActivation>> LiveMediaSystem::enumerate_h264_encoders() {
  std::vector<std::unique_ptr<EncoderActivation>> encoders;
  encoders.push_back(std::make_unique<X264Activation>(options_));
  return encoders;
}

}  // namespace platform::media
