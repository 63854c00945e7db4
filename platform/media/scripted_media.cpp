/*
 * Stands in for the media backend with objects that do what a `MediaScript` says, while logging
 * each call in order. One shared `State`, guarded by one mutex, ties everything together: the
 * script, the call log, the inputs held back, the finished outputs, the queued answers and the
 * settings. `ScriptedMedia` hands out devices and encoder activations that all point at that
 * `State`. Each activation builds a `ScriptedTransform`, and devices build `ScriptedProcessor`s
 * that pass the real work on to the live objects. The test side then changes the script, releases
 * held inputs, posts raw events and reads the log through the same `State`.
 */
#include "platform/media/scripted_media.hpp"

#include <deque>
#include <mutex>

#include "platform/media/cpu_device.hpp"
#include "platform/media/media_error.hpp"

namespace platform::media {

// Owned jointly by the `ScriptedMedia` and every device, processor, activation and transform it
// hands out. The `State` therefore lives as long as the longest of them, and every member is read
// or written only under `mutex`.
struct ScriptedMedia::State {
  mutable std::mutex mutex;
  Script script;
  std::vector<std::string> calls;
  // Replaced by each new `ScriptedTransform`, so `post_event` and `fail_next_event` reach only the
  // newest one. Until the first activation it is null, and those two calls then do nothing.
  std::shared_ptr<MediaEventQueue> events;  // of the newest transform

  struct Held {
    InputSample sample;
    bool keyframe = false;
  };
  std::deque<Held> held;
  std::deque<OutputSample> ready;
  std::deque<ProcessOutput> queued;
  std::map<CodecProperty, CodecValue> values;
  std::optional<VideoType> output_type;
  bool force_keyframe = false;
  // True until the first output after a transform is built, so each new transform's first output
  // is a keyframe even if none was requested.
  bool first_output = true;

  void log(std::string call) { calls.push_back(std::move(call)); }

  // Called with the mutex held.
  void produce(Held input) {
    OutputSample sample;
    // A keyframe comes either from a forced request carried on the input or from being the first
    // output; either way the flag is cleared, so later outputs are keyframes only on request.
    const bool keyframe = input.keyframe || first_output;
    first_output = false;
    if (keyframe) {
      sample.data = {0, 0, 0, 1, 0x67, 0x42, 0xe0, 0x1f, 0, 0, 0, 1, 0x68, 0xce,
                     0, 0, 0, 1, 0x65, 0x88, 0x84};
    } else {
      sample.data = {0, 0, 0, 1, 0x41, 0x9a, 0x02};
    }
    sample.time = input.sample.time;
    sample.duration = input.sample.duration;
    // Keyframes get the longer fixed payload and a clean point of 1; every other output gets the
    // short payload and 0. Time and duration are copied from the input unchanged.
    sample.clean_point = keyframe ? 1 : 0;
    ready.push_back(std::move(sample));
    events->post({MediaEventType::have_output, {}});
  }
};

namespace {

// These names make up the call log strings, such as "set_codec_value mean_bitrate=2000000".
std::string describe(CodecProperty property) {
  switch (property) {
    case CodecProperty::rate_control_mode: return "rate_control_mode";
    case CodecProperty::mean_bitrate: return "mean_bitrate";
    case CodecProperty::quality_vs_speed: return "quality_vs_speed";
    case CodecProperty::low_latency_mode: return "low_latency_mode";
    case CodecProperty::force_keyframe: return "force_keyframe";
  }
  return "unknown";
}

std::string describe(const CodecValue& value) {
  if (auto flag = std::get_if<bool>(&value)) return *flag ? "true" : "false";
  return std::to_string(std::get<std::uint32_t>(value));
}

std::string describe(TransformMessage message) {
  switch (message) {
    case TransformMessage::begin_streaming: return "begin_streaming";
    case TransformMessage::start_of_stream: return "start_of_stream";
    case TransformMessage::end_of_stream: return "end_of_stream";
    case TransformMessage::drain: return "drain";
    case TransformMessage::end_streaming: return "end_streaming";
  }
  return "unknown";
}

using State = ScriptedMedia::State;

// Logs each conversion and fails it if the script holds a `conversion_error`. Otherwise the live
// processor does the real work, while the rectangle and background setters go straight to it
// unlogged.
class ScriptedProcessor final : public VideoProcessor {
 public:
  ScriptedProcessor(std::shared_ptr<State> state, std::unique_ptr<VideoProcessor> live)
      : state_(std::move(state)), live_(std::move(live)) {}
  void set_source_rect(std::optional<Rect> rect) override { live_->set_source_rect(rect); }
  void set_destination_rect(std::optional<Rect> rect) override {
    live_->set_destination_rect(rect);
  }
  void set_background(RgbColor color) override { live_->set_background(color); }
  Result<void> process(const BgraView& input, Nv12Surface& output) override {
    {
      std::lock_guard lock(state_->mutex);
      state_->log("process");
      // The lock is released at the end of this block, so the live conversion runs without holding
      // the shared mutex.
      if (state_->script.conversion_error) return std::unexpected(*state_->script.conversion_error);
    }
    return live_->process(input, output);
  }

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<VideoProcessor> live_;
};

// Each creation call is logged and checked against its script error first. Only then is the
// `LiveDevice` member asked to do the work.
class ScriptedDevice final : public Device {
 public:
  explicit ScriptedDevice(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Result<Nv12Surface> create_nv12_surface(Size size) override {
    {
      std::lock_guard lock(state_->mutex);
      state_->log("create_nv12_surface");
      if (state_->script.surface_error) return std::unexpected(*state_->script.surface_error);
    }
    return live_.create_nv12_surface(size);
  }
  Result<std::unique_ptr<VideoProcessor>> create_video_processor(
      const VideoProcessorDesc& desc) override {
    {
      std::lock_guard lock(state_->mutex);
      state_->log("create_video_processor");
      if (state_->script.processor_error) {
        return std::unexpected(*state_->script.processor_error);
      }
    }
    auto live = live_.create_video_processor(desc);
    if (!live) return std::unexpected(live.error());
    // The live processor is wrapped so that its conversions are logged and can fail by script as
    // well.
    return std::make_unique<ScriptedProcessor>(state_, std::move(*live));
  }

 private:
  std::shared_ptr<State> state_;
  LiveDevice live_;
};

// An encoder whose inputs become fixed small outputs, either at once or when released, depending
// on `hold_outputs`. Its events go to its own queue, which the shared `State` also points at.
class ScriptedTransform final : public EncoderTransform {
 public:
  // A new transform takes over the shared event pointer and clears the held and ready samples, the
  // stored settings and the keyframe flags. The call log, the `queued` answers and the last output
  // type are kept.
  explicit ScriptedTransform(std::shared_ptr<State> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    state_->events = events_;
    state_->held.clear();
    state_->ready.clear();
    state_->values.clear();
    state_->first_output = true;
    state_->force_keyframe = false;
  }
  // Shutting down the queue on destruction releases anyone waiting on this transform's events.
  ~ScriptedTransform() override { events_->shutdown(); }

  std::shared_ptr<MediaEventQueue> events() override { return events_; }

  Result<void> set_codec_value(CodecProperty property, CodecValue value) override {
    std::lock_guard lock(state_->mutex);
    state_->log("set_codec_value " + describe(property) + "=" + describe(value));
    // The call is logged before the refusal check, so refused settings still show in `calls()`.
    if (auto refused = state_->script.refused_settings.find(property);
        refused != state_->script.refused_settings.end()) {
      return std::unexpected(refused->second);
    }
    if (property == CodecProperty::force_keyframe) {
      auto flag = std::get_if<bool>(&value);
      // A `force_keyframe` value that is not a bool counts as false, yet it is still stored for
      // readback.
      state_->force_keyframe = flag && *flag;
    }
    state_->values[property] = value;
    return {};
  }

  Result<CodecValue> get_codec_value(CodecProperty property) override {
    std::lock_guard lock(state_->mutex);
    state_->log("get_codec_value " + describe(property));
    // For `low_latency_mode`, a scripted readback error wins over a scripted readback value, and
    // both win over what was set. Other properties, and `low_latency_mode` with neither scripted,
    // fall through to the stored value.
    if (property == CodecProperty::low_latency_mode) {
      if (state_->script.low_latency_readback_error) {
        return std::unexpected(*state_->script.low_latency_readback_error);
      }
      if (state_->script.low_latency_readback) return *state_->script.low_latency_readback;
    }
    auto value = state_->values.find(property);
    if (value == state_->values.end()) {
      return media_fail(MediaCode::not_initialized, "the setting has no value");
    }
    return value->second;
  }

  Result<void> set_output_type(const VideoType& type) override {
    std::lock_guard lock(state_->mutex);
    state_->log("set_output_type");
    if (state_->script.output_type_error) return std::unexpected(*state_->script.output_type_error);
    state_->output_type = type;
    return {};
  }

  Result<void> set_input_type(const VideoType&) override {
    std::lock_guard lock(state_->mutex);
    state_->log("set_input_type");
    if (state_->script.input_type_error) return std::unexpected(*state_->script.input_type_error);
    return {};
  }

  Result<VideoType> output_available_type(std::uint32_t index) override {
    std::lock_guard lock(state_->mutex);
    state_->log("output_available_type " + std::to_string(index));
    // Only index 0 has a type, and only once `set_output_type` has succeeded on the shared state.
    if (index != 0 || !state_->output_type) {
      return media_fail(MediaCode::invalid_argument, "no output type at that index");
    }
    return *state_->output_type;
  }

  Result<void> process_message(TransformMessage message) override {
    std::lock_guard lock(state_->mutex);
    state_->log("process_message " + describe(message));
    // A refused message has no effect at all: no `ended_`, no events and no release of held
    // inputs.
    if (auto refused = state_->script.refused_messages.find(message);
        refused != state_->script.refused_messages.end()) {
      return std::unexpected(refused->second);
    }
    switch (message) {
      case TransformMessage::start_of_stream:
        // With `initial_input_requests` set to 3, three `need_input` events are queued; with 0 the
        // stream starts without any request.
        for (std::uint32_t i = 0; i < state_->script.initial_input_requests; ++i) {
          events_->post({MediaEventType::need_input, {}});
        }
        break;
      case TransformMessage::drain:
        ended_ = true;
        // When inputs are dropped, `inputs_inside()` falls by the held count without any
        // `have_output`. Otherwise each held input yields one output and one `have_output` before
        // `drain_complete` is posted.
        if (state_->script.drain_drops_inputs) {
          state_->held.clear();
        } else {
          while (!state_->held.empty()) {
            State::Held input = std::move(state_->held.front());
            state_->held.pop_front();
            state_->produce(std::move(input));
          }
        }
        events_->post({MediaEventType::drain_complete, {}});
        break;
      case TransformMessage::end_of_stream: ended_ = true; break;
      case TransformMessage::begin_streaming:
      case TransformMessage::end_streaming: break;
    }
    return {};
  }

  Result<OutputStreamInfo> output_stream_info() override {
    std::lock_guard lock(state_->mutex);
    state_->log("output_stream_info");
    return state_->script.stream_info;
  }

  Result<void> process_input(InputSample sample) override {
    std::lock_guard lock(state_->mutex);
    state_->log("process_input time=" + std::to_string(sample.time.count()) +
                " duration=" + std::to_string(sample.duration.count()));
    if (state_->script.input_error) return std::unexpected(*state_->script.input_error);
    // The pending forced keyframe is taken by this input alone and the flag is reset, so the
    // request covers exactly one input.
    State::Held input{std::move(sample), std::exchange(state_->force_keyframe, false)};
    // Every accepted input asks for the next one, until a drain or end of stream sets `ended_`.
    // `ended_` is never cleared for this transform.
    if (!ended_) events_->post({MediaEventType::need_input, {}});
    // Held inputs wait until `release_outputs()` or a drain; otherwise the output is ready, and
    // `have_output` is posted, before this call returns.
    if (state_->script.hold_outputs) {
      state_->held.push_back(std::move(input));
    } else {
      state_->produce(std::move(input));
    }
    return {};
  }

  Result<ProcessOutput> process_output(std::optional<OutputSample> buffer) override {
    std::lock_guard lock(state_->mutex);
    state_->log(buffer ? "process_output buffer=" + std::to_string(buffer->max_length)
                       : std::string("process_output"));
    // Queued answers come before any real output and are returned as they are, whatever buffer the
    // caller passed.
    if (!state_->queued.empty()) {
      Result<ProcessOutput> output{std::in_place, std::move(state_->queued.front())};
      state_->queued.pop_front();
      return output;
    }
    // With nothing ready, the answer is `need_more_input` rather than an error.
    if (state_->ready.empty()) return ProcessOutput{ProcessOutput::Status::need_more_input, {}};
    OutputSample sample = std::move(state_->ready.front());
    state_->ready.pop_front();
    // With a caller buffer, the data moves into it and the buffer itself is returned, keeping its
    // `max_length`. The size check compares byte counts, so a 7-byte output fits a buffer of
    // `max_length` 7 but not 6.
    if (buffer) {
      if (sample.data.size() > buffer->max_length) {
        return media_fail(MediaCode::buffer_too_small, "the output buffer is too small");
      }
      buffer->data = std::move(sample.data);
      buffer->time = sample.time;
      buffer->duration = sample.duration;
      buffer->clean_point = sample.clean_point;
      sample = std::move(*buffer);
    }
    return ProcessOutput{ProcessOutput::Status::sample, std::move(sample)};
  }

 private:
  std::shared_ptr<State> state_;
  const std::shared_ptr<MediaEventQueue> events_ = std::make_shared<MediaEventQueue>();
  bool ended_ = false;
};

// Fails by script at `activate()`; otherwise each activation builds a fresh transform on the
// shared state.
class ScriptedActivation final : public EncoderActivation {
 public:
  explicit ScriptedActivation(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::string name() const override { return "scripted"; }
  Result<std::unique_ptr<EncoderTransform>> activate() override {
    {
      std::lock_guard lock(state_->mutex);
      state_->log("activate");
      if (state_->script.activation_error) {
        return std::unexpected(*state_->script.activation_error);
      }
    }
    return std::make_unique<ScriptedTransform>(state_);
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace

// The script is moved into the new shared state; every object handed out later reads it from
// there.
ScriptedMedia::ScriptedMedia(Script script) : state_(std::make_shared<State>()) {
  state_->script = std::move(script);
}

Result<std::shared_ptr<Device>> ScriptedMedia::create_device(const DeviceOptions& options) {
  std::lock_guard lock(state_->mutex);
  state_->log(options.video_support ? "create_device video_support=true"
                                    : "create_device video_support=false");
  if (state_->script.device_error) return std::unexpected(*state_->script.device_error);
  return std::make_shared<ScriptedDevice>(state_);
}

std::vector<std::unique_ptr<EncoderActivation>> ScriptedMedia::enumerate_h264_encoders() {
  std::lock_guard lock(state_->mutex);
  state_->log("enumerate_h264_encoders");
  std::vector<std::unique_ptr<EncoderActivation>> encoders;
  // `no_encoder` wins over `empty_first_entry`: the list is then empty, without even a null entry.
  if (state_->script.no_encoder) return encoders;
  // The null entry comes first, so a caller taking the best entry gets null while a working
  // activation follows it.
  if (state_->script.empty_first_entry) encoders.push_back(nullptr);
  encoders.push_back(std::make_unique<ScriptedActivation>(state_));
  return encoders;
}

// The change runs under the shared mutex, so it must not call back into this object or into
// anything it handed out, or it would lock the mutex twice.
void ScriptedMedia::update(const std::function<void(Script&)>& change) {
  std::lock_guard lock(state_->mutex);
  change(state_->script);
}

// Each held input becomes one ready output with its own `have_output`, oldest first, on the newest
// transform's events.
void ScriptedMedia::release_outputs() {
  std::lock_guard lock(state_->mutex);
  while (!state_->held.empty()) {
    State::Held input = std::move(state_->held.front());
    state_->held.pop_front();
    state_->produce(std::move(input));
  }
}

// Does nothing until some transform has been built.
void ScriptedMedia::post_event(MediaEvent event) {
  std::lock_guard lock(state_->mutex);
  if (state_->events) state_->events->post(std::move(event));
}

void ScriptedMedia::fail_next_event(Error error) {
  std::lock_guard lock(state_->mutex);
  if (state_->events) state_->events->post_failure(std::move(error));
}

void ScriptedMedia::queue_output(ProcessOutput output) {
  std::lock_guard lock(state_->mutex);
  state_->queued.push_back(std::move(output));
}

std::vector<std::string> ScriptedMedia::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

// Counts inputs that are either held back or turned into outputs nobody has taken yet; queued
// answers are not included.
std::size_t ScriptedMedia::inputs_inside() const {
  std::lock_guard lock(state_->mutex);
  return state_->held.size() + state_->ready.size();
}

}  // namespace platform::media
