/*
 * Creates and runs the hardware H.264 encoder. create takes the first listed hardware encoder and
 * activates it. It sets constant bitrate, the bitrate, the speed preference and low-latency mode,
 * reads low latency back, sets the output and input types, starts streaming and builds the shared
 * state around a frame mailbox. Two threads share that state and one condition variable: one runs
 * run_encoder_events on the transform's event queue and writes encoded frames to the output, the
 * other runs run_pacer. finish sets finishing, hands any waiting frame's surface to recycle, sends
 * end of stream and drain, then wakes and joins both threads; the destructor calls finish, ends
 * streaming and shuts the event queue down.
 */
#include "src/bin/hardware_encoder.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "platform/media/media_error.hpp"
#include "src/bin/encoder_events.hpp"
#include "src/bin/pacer.hpp"
#include "src/bin/status_line.hpp"
#include "src/encoder_tuning.hpp"

namespace app {

namespace {

using platform::media::CodecProperty;
using platform::media::CodecValue;
using platform::media::MediaCode;
using platform::media::TransformMessage;

// A floor for the output buffer size: a smaller size reported by the encoder is raised to this.
constexpr std::uint32_t kMinOutputBuffer = 1048576;

// A call that reports success but hands back no object.
Error no_object() {
  return platform::media::media_error(MediaCode{0}, "The operation completed successfully.");
}
Error invalid_pointer() {
  return platform::media::media_error(MediaCode{0x80004003}, "Invalid pointer");
}

// Sets one codec value and prints its encoder_setting line; `shown` is the setting as the line
// names it ("rate_control=cbr").
Result<void> set_codec_setting(platform::media::EncoderTransform& transform, CodecProperty property,
                               CodecValue value, const std::string& shown) {
  auto set = transform.set_codec_value(property, value);
  if (set) {
    print_status_line("encoder_setting " + shown + " accepted=true");
  } else {
    print_status_line("encoder_setting " + shown + " accepted=false error=" + set.error().message);
  }
  // The result goes back unchanged, so each caller decides whether a refusal is fatal; the status
  // line is printed either way.
  return set;
}

}  // namespace

void configure_video_type(platform::media::VideoType& type, platform::media::VideoFormat subtype,
                          std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  type.format = subtype;
  type.size = {width, height};
  type.fps = fps;
}

Result<HardwareEncoder> HardwareEncoder::create(
    const std::shared_ptr<d3d11::Device>& device,
    const std::shared_ptr<d3d11::DeviceContext>& context, std::uint32_t width, std::uint32_t height,
    std::uint32_t fps, std::uint32_t bitrate, std::shared_ptr<std::atomic<bool>> keyframe_requested,
    std::shared_ptr<FrameOutput> output) {
  // The media part of the device lists the encoders and the video part goes into the encoder
  // state, so all of them must be present.
  if (!device || !device->media || !device->video || !context) {
    return std::unexpected(invalid_pointer());
  }
  // Only hardware encoders for NV12 input are listed, best first.
  auto encoders = device->media->enumerate_h264_encoders();
  if (encoders.empty())
    return fail("hardware H.264 encoder unavailable; software fallback refused");
  if (!encoders.front()) return fail("hardware H.264 encoder activation is empty");
  std::unique_ptr<platform::media::EncoderActivation> activation = std::move(encoders.front());
  // The other activations are released once the first is taken, and the activation itself once it
  // has produced the transform.
  encoders.clear();

  auto activated = activation->activate();
  if (!activated) return std::unexpected(activated.error());
  // Activation can succeed yet yield no transform, which is reported as no_object.
  if (!*activated) return std::unexpected(no_object());
  std::unique_ptr<platform::media::EncoderTransform> transform = std::move(*activated);
  activation.reset();

  std::shared_ptr<platform::media::MediaEventQueue> events = transform->events();
  // The event thread reads this queue, and the destructor shuts it down, so create fails without
  // it.
  if (!events) return std::unexpected(invalid_pointer());

  const windows_encoder::H264Settings settings = windows_encoder::h264_settings(fps);
  // Rate control, bitrate and low latency are required: a refusal of any of them ends create with
  // that error.
  if (auto set = set_codec_setting(
          *transform, CodecProperty::rate_control_mode,
          static_cast<std::uint32_t>(platform::media::RateControlMode::cbr), "rate_control=cbr");
      !set) {
    return std::unexpected(set.error());
  }
  if (auto set = set_codec_setting(*transform, CodecProperty::mean_bitrate, bitrate,
                                   "mean_bitrate=" + std::to_string(bitrate));
      !set) {
    return std::unexpected(set.error());
  }
  // The only setting an encoder may refuse: speed is a preference.
  (void)set_codec_setting(*transform, CodecProperty::quality_vs_speed, settings.quality_vs_speed,
                          "quality_vs_speed=" + std::to_string(settings.quality_vs_speed));
  if (auto set =
          set_codec_setting(*transform, CodecProperty::low_latency_mode, true, "low_latency=true");
      !set) {
    return std::unexpected(set.error());
  }
  // Read back, since an encoder may take the setting and ignore it; a number 1 is not the flag.
  auto low_latency = transform->get_codec_value(CodecProperty::low_latency_mode);
  if (!low_latency) {
    print_status_line("encoder_setting low_latency=true verified=false error=" +
                      low_latency.error().message);
    return std::unexpected(low_latency.error());
  }
  // get_if gives null for any other alternative, so only a bool that is true passes; false or a
  // non-bool value fails create even though the set call succeeded.
  if (const bool* flag = std::get_if<bool>(&*low_latency); flag && *flag) {
    print_status_line("encoder_setting low_latency=true verified=true");
  } else {
    print_status_line("encoder_setting low_latency=true verified=false");
    return fail("encoder rejected low-latency mode");
  }

  // The output type goes first: the encoder derives what it accepts as input from it.
  platform::media::VideoType output_type;
  configure_video_type(output_type, platform::media::VideoFormat::h264, width, height, fps);
  output_type.average_bitrate = bitrate;
  output_type.profile = platform::media::H264Profile::baseline;
  // h264_settings gives no B-frames and a GOP of max(fps, 1), so at 30 fps a keyframe comes every
  // 30 frames.
  output_type.b_frames = settings.b_frames;
  output_type.gop_size = settings.gop_size;
  if (auto set = transform->set_output_type(output_type); !set) {
    return std::unexpected(set.error());
  }
  platform::media::VideoType input_type;
  configure_video_type(input_type, platform::media::VideoFormat::nv12, width, height, fps);
  // The input is NV12 of the same size and rate as the output, so the encoder reads the pooled
  // surfaces without any scaling.
  if (auto set = transform->set_input_type(input_type); !set) return std::unexpected(set.error());

  // begin_streaming is sent before start_of_stream; the first failure ends create before any
  // encoder state exists.
  for (auto message : {TransformMessage::begin_streaming, TransformMessage::start_of_stream}) {
    if (auto sent = transform->process_message(message); !sent) {
      return std::unexpected(sent.error());
    }
  }
  auto info = transform->output_stream_info();
  if (!info) return std::unexpected(info.error());
  // Example: a reported 65536 becomes 1048576, while a larger report is kept.
  const std::uint32_t output_buffer_size = std::max(info->buffer_size, kMinOutputBuffer);

  // pacing_interval(30) is 33333333 ns, and the in-flight limit is max(2, 1) = 2 with the current
  // settings.
  FrameMailbox mailbox(windows_encoder::pacing_interval(fps),
                       std::max<std::size_t>(settings.max_in_flight, 1));
  HardwareEncoder encoder;
  encoder.state_ = std::make_shared<SharedEncoderState>(EncoderState(
      std::move(mailbox), device->video, std::move(transform), std::move(keyframe_requested), width,
      height, fps, output_buffer_size, info->provides_samples));
  encoder.state_changed_ = std::make_shared<std::condition_variable>();
  encoder.events_ = events;
  encoder.context_ = context;

  auto event_thread =
      EncoderThread::start("media-foundation-output", encoder.state_, encoder.state_changed_,
                           [events, output = std::move(output)](SharedEncoderState& shared,
                                                                std::condition_variable& changed) {
                             return run_encoder_events(shared, changed, events, output);
                           });
  if (!event_thread) {
    encoder.state_.reset();  // no thread to finish: nothing is drained
    return std::unexpected(event_thread.error());
  }
  encoder.event_thread_ = std::move(*event_thread);
  auto pacer_thread = EncoderThread::start("frame-mailbox-pacer", encoder.state_,
                                           encoder.state_changed_, run_pacer);
  if (!pacer_thread) {
    // The event thread is already running; it is detached, and with state_ reset the destructor of
    // `encoder` returns at once without trying to finish.
    encoder.event_thread_->detach();
    encoder.state_.reset();
    return std::unexpected(pacer_thread.error());
  }
  encoder.pacer_thread_ = std::move(*pacer_thread);
  return encoder;
}

Result<void> HardwareEncoder::finish() {
  {
    auto locked = lock_encoder_state(*state_);
    if (!locked) return std::unexpected(locked.error());
    EncoderState& state = **locked;
    // The finishing flag makes only the first call drain; a later call goes straight on to the
    // join steps, whose optionals are by then empty unless an earlier join failed.
    if (!state.finishing) {
      state.finishing = true;
      // A frame still waiting in the mailbox never reaches the encoder; its surface goes to
      // recycle, and a failure there ends finish before the drain messages are sent.
      if (state.mailbox.pending) {
        GpuSurface surface = std::move(state.mailbox.pending->surface);
        state.mailbox.pending.reset();
        if (auto back = state.recycle(std::move(surface)); !back) return back;
      }
      for (auto message : {TransformMessage::end_of_stream, TransformMessage::drain}) {
        if (auto sent = state.transform->process_message(message); !sent) return sent;
      }
    }
  }
  // The lock is released before notifying, so any thread waiting on state_changed can wake, take
  // the lock and see finishing.
  state_changed_->notify_all();
  if (pacer_thread_) {
    Result<void> ended = pacer_thread_->join("frame mailbox pacer thread panicked");
    // Each optional is emptied even when its join fails, so a second finish or the destructor
    // never joins the same thread again.
    pacer_thread_.reset();
    if (!ended) return ended;
  }
  if (event_thread_) {
    Result<void> ended = event_thread_->join("encoder event thread panicked");
    event_thread_.reset();
    if (!ended) return ended;
  }
  auto locked = lock_encoder_state(*state_);
  if (!locked) return std::unexpected(locked.error());
  // Inputs still listed after both threads have ended make finish fail, and so does an error
  // either thread recorded.
  if (!(*locked)->pending_inputs.empty()) {
    return fail("hardware encoder drain ended with pending inputs");
  }
  if ((*locked)->thread_error) return fail(*(*locked)->thread_error);
  return {};
}

HardwareEncoder::~HardwareEncoder() {
  // A moved-from encoder, or one left from a failed create, has no state and does nothing.
  if (!state_) return;
  if (auto finished = finish(); !finished) {
    print_status_line("error: encoder finish failed: " + finished.error().message);
  }
  if (auto locked = lock_encoder_state(*state_)) {
    (void)(*locked)->transform->process_message(TransformMessage::end_streaming);
  }
  // Like a shutdown of the media platform: an event thread still waiting learns that no event
  // will come.
  events_->shutdown();
  // Threads are left here only when finish returned before joining them; they are detached instead
  // of joined.
  if (event_thread_) event_thread_->detach();
  if (pacer_thread_) pacer_thread_->detach();
}

}  // namespace app
