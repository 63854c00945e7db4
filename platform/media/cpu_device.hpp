#pragma once

#include <memory>

#include "platform/media/device.hpp"

namespace platform::media {

// The device of this platform: frames live in memory and libyuv scales and converts them.
class LiveDevice final : public Device {
 public:
  Result<Nv12Surface> create_nv12_surface(Size size) override;
  Result<std::unique_ptr<VideoProcessor>> create_video_processor(
      const VideoProcessorDesc& desc) override;
};

// The NV12 value of an RGB colour in BT.601 limited range, the matrix of the converter and of
// the colour description that the encoder writes into its stream.
struct Nv12Color {
  std::uint8_t y = 16;
  std::uint8_t u = 128;
  std::uint8_t v = 128;
};
Nv12Color nv12_color(RgbColor rgb);

}  // namespace platform::media
