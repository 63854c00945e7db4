/*
 * Converts captured BGRA frames into NV12 encoder surfaces on the CPU with libyuv. LiveDevice
 * checks the sizes and builds a LiveVideoProcessor. Its setters store rectangles and a background
 * colour that every later process call uses. process clamps both rectangles, moves the destination
 * origin to even coordinates, and paints the border. It then box-scales the source into a cached
 * scratch frame only when the sizes differ, and converts the result straight into the surface at
 * the destination offset.
 */
#include "platform/media/cpu_device.hpp"

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/media/media_error.hpp"

namespace platform::media {
namespace {

// Right and bottom are limited first, then left and top to them, so the result is never inverted.
// Example: {60,0,80,20} in 40x30 gives right 40, then left 40, so the width is 0.
Rect clamp_rect(Rect rect, Size bounds) {
  rect.right = std::min(rect.right, bounds.width);
  rect.bottom = std::min(rect.bottom, bounds.height);
  rect.left = std::min(rect.left, rect.right);
  rect.top = std::min(rect.top, rect.bottom);
  return rect;
}

// Writes `samples` U/V pairs, which is 2 * samples bytes. Equal U and V collapse into one memset.
void fill_uv(std::uint8_t* row, std::uint32_t samples, Nv12Color color) {
  if (color.u == color.v) {
    std::memset(row, color.u, std::size_t{samples} * 2);
    return;
  }
  for (std::uint32_t i = 0; i < samples; ++i) {
    row[2 * i] = color.u;
    row[2 * i + 1] = color.v;
  }
}

// Paints everything of the surface outside `content` (whose left and top are even). Chroma
// samples that the content touches are left to the conversion.
void fill_outside(Nv12Image& image, Rect content, Nv12Color color) {
  const Size size = image.size();
  // Luma rows outside the content, or every row when the content is empty, are filled whole. Rows
  // inside it get only the left and right margins.
  for (std::uint32_t y = 0; y < size.height; ++y) {
    std::uint8_t* row = image.y() + y * image.y_stride();
    if (y < content.top || y >= content.bottom || content.width() == 0) {
      std::memset(row, color.y, size.width);
      continue;
    }
    std::memset(row, color.y, content.left);
    std::memset(row + content.right, color.y, size.width - content.right);
  }
  const std::uint32_t chroma_width = size.width / 2;
  const std::uint32_t top = content.top / 2;
  // Bottom and right round up, so a chroma row or column that the content half-covers is left to
  // the conversion. Example: content rows 2..7 give chroma rows 1..3; row 3 covers luma rows 6 and
  // 7, and row 6 is content.
  const std::uint32_t bottom = (content.bottom + 1) / 2;
  const std::uint32_t left = content.left / 2;
  const std::uint32_t right = (content.right + 1) / 2;
  for (std::uint32_t y = 0; y < size.height / 2; ++y) {
    std::uint8_t* row = image.uv() + y * image.uv_stride();
    if (y < top || y >= bottom || content.width() == 0) {
      fill_uv(row, chroma_width, color);
      continue;
    }
    fill_uv(row, left, color);
    // The right margin starts at byte 2 * right, because each chroma sample takes two bytes.
    fill_uv(row + 2 * right, chroma_width - right, color);
  }
}

class LiveVideoProcessor final : public VideoProcessor {
 public:
  explicit LiveVideoProcessor(const VideoProcessorDesc& desc) : desc_(desc) {}

  void set_source_rect(std::optional<Rect> rect) override { source_ = rect; }
  void set_destination_rect(std::optional<Rect> rect) override { destination_ = rect; }
  void set_background(RgbColor color) override { background_ = nv12_color(color); }

  // Fails on a null, empty or under-strided input, or on a surface of a size other than the
  // described output. Stored rectangles that clamp to nothing yield an all-background surface and
  // success.
  Result<void> process(const BgraView& input, Nv12Surface& output) override {
    if (input.data == nullptr || input.width == 0 || input.height == 0 ||
        input.stride < std::size_t{input.width} * 4) {
      return media_fail(MediaCode::invalid_argument, "invalid BGRA input frame");
    }
    if (output.size() != desc_.output) {
      return media_fail(MediaCode::invalid_argument,
                        "NV12 surface size differs from the video processor output");
    }
    Nv12Image& image = output.image();
    const Size input_size{input.width, input.height};
    Rect source = clamp_rect(source_.value_or(Rect{0, 0, input.width, input.height}),
                             input_size);
    Rect target = clamp_rect(destination_.value_or(Rect{0, 0, desc_.output.width,
                                                        desc_.output.height}),
                             desc_.output);
    // Chroma is shared by 2x2 pixels: an odd origin moves to the even one before it, keeping
    // the size, so content and border never split a chroma sample on the left and top.
    target.right -= target.left % 2;
    // Example: left 5 and right 105 become 4 and 104. The width stays 100, and clamping has
    // already kept right within the surface.
    target.left -= target.left % 2;
    target.bottom -= target.top % 2;
    target.top -= target.top % 2;
    if (source.width() == 0 || source.height() == 0 || target.width() == 0 ||
        target.height() == 0) {
      fill_outside(image, Rect{}, background_);
      return {};
    }
    fill_outside(image, target, background_);

    // Four bytes per pixel; the input stride is kept, so unscaled content is read in place.
    const std::uint8_t* from = input.data + source.top * input.stride + source.left * 4;
    std::size_t from_stride = input.stride;
    if (source.width() != target.width() || source.height() != target.height()) {
      const Size scaled{target.width(), target.height()};
      // The scratch frame is reallocated only when the scaled size changes. An allocation error is
      // returned unchanged.
      if (!scratch_ || scratch_->size() != scaled) {
        auto frame = BgraFrame::create(scaled);
        if (!frame) return std::unexpected(frame.error());
        scratch_ = std::move(*frame);
      }
      if (libyuv::ARGBScale(from, static_cast<int>(input.stride),
                            static_cast<int>(source.width()), static_cast<int>(source.height()),
                            scratch_->row(0), static_cast<int>(scratch_->stride()),
                            static_cast<int>(scaled.width), static_cast<int>(scaled.height),
                            libyuv::kFilterBox) != 0) {
        return media_fail(MediaCode::failed, "scaling the frame failed");
      }
      // Conversion now reads the scaled copy, using its own aligned stride.
      from = scratch_->row(0);
      from_stride = scratch_->stride();
    }
    std::uint8_t* y = image.y() + target.top * image.y_stride() + target.left;
    // Interleaved U/V spans two bytes per two pixels, so an even pixel column is also its byte
    // offset in the chroma row.
    std::uint8_t* uv = image.uv() + (target.top / 2) * image.uv_stride() + target.left;
    if (libyuv::ARGBToNV12(from, static_cast<int>(from_stride), y,
                           static_cast<int>(image.y_stride()), uv,
                           static_cast<int>(image.uv_stride()),
                           static_cast<int>(target.width()),
                           static_cast<int>(target.height())) != 0) {
      return media_fail(MediaCode::failed, "converting the frame to NV12 failed");
    }
    return {};
  }

 private:
  VideoProcessorDesc desc_;
  std::optional<Rect> source_;
  std::optional<Rect> destination_;
  // Holds Nv12Color's defaults until set_background is called.
  Nv12Color background_;
  std::optional<BgraFrame> scratch_;  // the scaled picture, kept between frames
};

}  // namespace

// Example: black gives (0x1080 >> 8, 0x8080 >> 8, 0x8080 >> 8) = (16, 128, 128). White gives Y =
// (220 * 255 + 4224) >> 8 = 235.
Nv12Color nv12_color(RgbColor rgb) {
  // libyuv's ARGBToNV12 coefficients, so that the border matches converted black exactly.
  const int r = rgb.red, g = rgb.green, b = rgb.blue;
  return Nv12Color{static_cast<std::uint8_t>((66 * r + 129 * g + 25 * b + 0x1080) >> 8),
                   static_cast<std::uint8_t>((112 * b - 74 * g - 38 * r + 0x8080) >> 8),
                   static_cast<std::uint8_t>((112 * r - 94 * g - 18 * b + 0x8080) >> 8)};
}

Result<Nv12Surface> LiveDevice::create_nv12_surface(Size size) {
  return Nv12Surface::create(size);
}

Result<std::unique_ptr<VideoProcessor>> LiveDevice::create_video_processor(
    const VideoProcessorDesc& desc) {
  // Odd output sides are refused, as Nv12Image::create would refuse them. Neither input size nor
  // fps is compared with the frames later given to process.
  if (desc.input.width == 0 || desc.input.height == 0 || desc.output.width == 0 ||
      desc.output.height == 0 || desc.output.width % 2 != 0 || desc.output.height % 2 != 0) {
    return media_fail(MediaCode::invalid_argument, "invalid video processor sizes");
  }
  return std::make_unique<LiveVideoProcessor>(desc);
}

}  // namespace platform::media
