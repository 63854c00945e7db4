#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/media/encoder_transform.hpp"
#include "platform/media/media_system.hpp"

namespace platform::media {

struct X264Options {
  // Slice threads: every thread works on the same picture, so no picture waits for another.
  // 0 lets x264 choose from the processor count.
  int threads = 0;
  // The x264 preset; empty chooses it from the quality-versus-speed setting.
  std::string preset;
  // The rate control buffer in frames at the bitrate: one frame keeps every picture within
  // what the link carries in one frame time.
  int vbv_buffer_frames = 1;
};

// The H.264 encoder transform of this platform, backed by libx264 with its own worker thread.
std::unique_ptr<EncoderTransform> make_x264_transform(const X264Options& options);

// The x264 preset that a quality-versus-speed value (0 fastest, 100 best) stands for.
const char* x264_preset_for(std::uint32_t quality_vs_speed);

// The media backend of this platform: the CPU device and the x264 encoder.
class LiveMediaSystem final : public MediaSystem {
 public:
  explicit LiveMediaSystem(X264Options options = {}) : options_(std::move(options)) {}
  Result<std::shared_ptr<Device>> create_device(const DeviceOptions& options) override;
  std::vector<std::unique_ptr<EncoderActivation>> enumerate_h264_encoders() override;

 private:
  X264Options options_;
};

}  // namespace platform::media
