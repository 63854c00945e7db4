#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/media_system.hpp"

namespace platform::media {

// What the scripted backend does where it may differ from a well-mannered one.
struct MediaScript {
  std::optional<Error> device_error;
  bool no_encoder = false;         // the enumeration is empty
  bool empty_first_entry = false;  // the first entry of the enumeration is empty
  std::optional<Error> activation_error;
  std::map<CodecProperty, Error> refused_settings;
  std::optional<CodecValue> low_latency_readback;  // else what was set
  std::optional<Error> low_latency_readback_error;
  std::optional<Error> output_type_error;
  std::optional<Error> input_type_error;
  std::map<TransformMessage, Error> refused_messages;
  std::optional<Error> input_error;  // process_input refuses every input
  OutputStreamInfo stream_info{0, true};
  std::optional<Error> surface_error;
  std::optional<Error> processor_error;
  std::optional<Error> conversion_error;
  std::uint32_t initial_input_requests = 1;  // need_input events at the start of the stream
  bool hold_outputs = false;        // inputs stay inside until release_outputs()
  bool drain_drops_inputs = false;  // a drain completes without the inputs still held
};

// A media backend whose device and encoder behave as a script says, for driving the paths that
// the live backend never takes: no encoder, refused settings, failing conversions, broken
// events, odd outputs. Without a script entry it behaves like a well-mannered encoder that
// turns every input into one small Annex B output at once.
class ScriptedMedia final : public MediaSystem {
 public:
  using Script = MediaScript;

  explicit ScriptedMedia(Script script = Script{});

  Result<std::shared_ptr<Device>> create_device(const DeviceOptions& options) override;
  std::vector<std::unique_ptr<EncoderActivation>> enumerate_h264_encoders() override;

  // Changes the script while things run.
  void update(const std::function<void(Script&)>& change);
  // Held inputs come out now, one have_output each.
  void release_outputs();
  // Raw events on the events of the newest transform.
  void post_event(MediaEvent event);
  void fail_next_event(Error error);
  // The next process_output answers this instead of the next real output.
  void queue_output(ProcessOutput output);
  // Every call that reached the device or the encoder, oldest first, such as
  // "set_codec_value low_latency_mode=true", "process_message drain", "process_input time=0".
  std::vector<std::string> calls() const;
  std::size_t inputs_inside() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::media
