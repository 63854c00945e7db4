#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>

#include "capture/src/d3d11.hpp"
#include "platform/media/encoder_transform.hpp"
#include "platform/media/media_event_queue.hpp"
#include "platform/media/media_system.hpp"
#include "src/bin/encoder_state.hpp"
#include "src/bin/encoder_thread.hpp"
#include "src/bin/frame_output.hpp"
#include "src/error.hpp"

namespace app {

// The helper's H.264 encoder: one hardware transform in low-latency constant-bitrate mode that
// takes the NV12 surfaces of the capture's device, driven by the threads
// "media-foundation-output" and "frame-mailbox-pacer".
class HardwareEncoder {
 public:
  // Finds, configures and starts the encoder. `keyframe_requested` is the control reader's flag;
  // encoded frames go to `output`.
  static Result<HardwareEncoder> create(
      const std::shared_ptr<d3d11::Device>& device,
      const std::shared_ptr<d3d11::DeviceContext>& context, std::uint32_t width,
      std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate,
      std::shared_ptr<std::atomic<bool>> keyframe_requested,
      std::shared_ptr<FrameOutput> output = FrameOutput::standard_output());

  HardwareEncoder(HardwareEncoder&&) noexcept = default;
  HardwareEncoder& operator=(HardwareEncoder&&) = delete;
  // Finishes (printing a failure), ends streaming and lets go of the encoder.
  ~HardwareEncoder();

  // Drains the transform and joins both threads; only the first call drains.
  Result<void> finish();

  SharedEncoderState& state() const { return *state_; }
  std::condition_variable& state_changed() const { return *state_changed_; }

 private:
  HardwareEncoder() = default;

  std::shared_ptr<SharedEncoderState> state_;
  std::shared_ptr<std::condition_variable> state_changed_;
  std::shared_ptr<platform::media::MediaEventQueue> events_;
  std::shared_ptr<d3d11::DeviceContext> context_;
  std::optional<EncoderThread> event_thread_;
  std::optional<EncoderThread> pacer_thread_;
};

// Fills what the encoder's input and output types share: the subtype, the size and the rate of
// a progressive, square-pixel picture.
void configure_video_type(platform::media::VideoType& type, platform::media::VideoFormat subtype,
                          std::uint32_t width, std::uint32_t height, std::uint32_t fps);

}  // namespace app
