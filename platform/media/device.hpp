#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/media/image.hpp"
#include "src/error.hpp"

namespace platform::media {

struct RgbColor {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
};

// What one video processor is built for: the captured size, the encoded size and the rate.
struct VideoProcessorDesc {
  Size input;
  Size output;
  std::uint32_t fps = 0;
};

// Scales a rectangle of a BGRA frame into a rectangle of an NV12 surface; everything of the
// surface outside the destination rectangle gets the background colour.
class VideoProcessor {
 public:
  virtual ~VideoProcessor() = default;
  // No rectangle means the whole input (source) or the whole surface (destination).
  virtual void set_source_rect(std::optional<Rect> rect) = 0;
  virtual void set_destination_rect(std::optional<Rect> rect) = 0;
  virtual void set_background(RgbColor color) = 0;
  virtual Result<void> process(const BgraView& input, Nv12Surface& output) = 0;
};

// The device on which frames are converted and from which the encoder reads them.
class Device {
 public:
  virtual ~Device() = default;
  virtual Result<Nv12Surface> create_nv12_surface(Size size) = 0;
  virtual Result<std::unique_ptr<VideoProcessor>> create_video_processor(
      const VideoProcessorDesc& desc) = 0;
};

}  // namespace platform::media
