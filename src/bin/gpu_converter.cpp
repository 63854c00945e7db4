/*
 * Builds a GpuConverter: a video processor that scales input frames into a letterboxed rectangle
 * of the output size on a black background, and a fixed pool of NV12 surfaces of the output size.
 * Any failure returns its error, and the partly built converter is dropped.
 */
#include "src/bin/gpu_converter.hpp"

#include "platform/media/media_error.hpp"
#include "src/letterbox.hpp"

namespace app {

namespace {

platform::media::Rect to_media_rect(const letterbox::Rect& rect) {
  return {rect.left, rect.top, rect.right, rect.bottom};
}

}  // namespace

Result<GpuConverter> GpuConverter::build(const std::shared_ptr<platform::media::Device>& device,
                                         std::uint32_t input_width, std::uint32_t input_height,
                                         std::uint32_t output_width, std::uint32_t output_height,
                                         std::uint32_t fps) {
  using platform::media::MediaCode;
  // A null device fails before anything is created.
  if (!device) return platform::media::media_fail(MediaCode{0x80004003}, "Invalid pointer");
  GpuConverter converter;
  converter.video_device = device;
  auto processor = device->create_video_processor(
      {{input_width, input_height}, {output_width, output_height}, fps});
  if (!processor) return std::unexpected(processor.error());
  // A call that succeeds without returning a processor still counts as a failure.
  if (!*processor) {
    return platform::media::media_fail(MediaCode{0}, "The operation completed successfully.");
  }
  converter.processor = std::move(*processor);
  converter.processor->set_destination_rect(to_media_rect(
      letterbox::letterbox_rect(input_width, input_height, output_width, output_height)));
  // Given as RGB: the borders are black.
  converter.processor->set_background({0, 0, 0});
  // All kSurfaceCount surfaces are made up front; recycle later puts them back into free_surfaces.
  for (std::size_t i = 0; i < kSurfaceCount; ++i) {
    auto texture = device->create_nv12_surface({output_width, output_height});
    if (!texture) return std::unexpected(texture.error());
    converter.free_surfaces.push_back(GpuSurface{std::move(*texture)});
  }
  // The sizes are stored only after every step has succeeded.
  converter.input_width = input_width;
  converter.input_height = input_height;
  converter.output_width = output_width;
  converter.output_height = output_height;
  return converter;
}

}  // namespace app
