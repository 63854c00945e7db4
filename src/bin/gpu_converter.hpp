#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "platform/media/device.hpp"
#include "src/bin/gpu_surface.hpp"
#include "src/error.hpp"

namespace app {

// The video-processor set-up for one captured size: it scales a captured BGRA frame with black
// borders into a pooled NV12 surface of the encoded size.
struct GpuConverter {
  static constexpr std::size_t kSurfaceCount = 4;

  // Builds the processor for `input_width` x `input_height` frames into `output_width` x
  // `output_height` surfaces, the whole frame letterboxed, and fills the pool.
  static Result<GpuConverter> build(const std::shared_ptr<platform::media::Device>& device,
                                    std::uint32_t input_width, std::uint32_t input_height,
                                    std::uint32_t output_width, std::uint32_t output_height,
                                    std::uint32_t fps);

  // The NV12 surface pool, first in, first out.
  std::deque<GpuSurface> free_surfaces;
  std::shared_ptr<platform::media::Device> video_device;
  std::unique_ptr<platform::media::VideoProcessor> processor;
  std::uint32_t input_width = 0;
  std::uint32_t input_height = 0;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
};

}  // namespace app
