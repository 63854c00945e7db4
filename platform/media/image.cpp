/*
 * Allocates aligned pixel storage for BGRA frames and NV12 pictures. Both creators reject zero or
 * oversized sides and round every stride up to plane_alignment. NV12 places its luma and chroma
 * planes in one AlignedBytes block.
 */
#include "platform/media/image.hpp"

#include <limits>

#include "platform/media/media_error.hpp"

namespace platform::media {
namespace {

// Larger sides are rejected by both creators.
constexpr std::uint32_t max_dimension = 16384;

// Example: 100 becomes 128, and 64 stays 64.
std::size_t align_up(std::size_t value) {
  return (value + plane_alignment - 1) / plane_alignment * plane_alignment;
}

}  // namespace

// The extra plane_alignment bytes let data_ move forward up to 63 bytes to an aligned address.
// When the buffer is already aligned, the offset is 0.
AlignedBytes::AlignedBytes(std::size_t size) : storage_(size + plane_alignment), size_(size) {
  auto address = reinterpret_cast<std::uintptr_t>(storage_.data());
  data_ = storage_.data() + (align_up(address) - address);
}

Result<BgraFrame> BgraFrame::create(Size size) {
  if (size.width == 0 || size.height == 0 || size.width > max_dimension ||
      size.height > max_dimension) {
    return media_fail(MediaCode::invalid_argument, "invalid BGRA frame size");
  }
  BgraFrame frame;
  frame.size_ = size;
  // Example: width 100 gives 400 bytes, padded to 448.
  frame.stride_ = align_up(std::size_t{size.width} * 4);
  frame.bytes_ = AlignedBytes(frame.stride_ * size.height);
  return frame;
}

Result<std::shared_ptr<Nv12Image>> Nv12Image::create(Size size) {
  // 4:2:0 needs whole chroma samples: the encoded picture always has even sides.
  if (size.width == 0 || size.height == 0 || size.width % 2 != 0 || size.height % 2 != 0 ||
      size.width > max_dimension || size.height > max_dimension) {
    return media_fail(MediaCode::invalid_argument, "invalid NV12 surface size");
  }
  auto image = std::make_shared<Nv12Image>();
  image->size_ = size;
  image->y_stride_ = align_up(size.width);
  // Width / 2 U/V pairs take width bytes, so the chroma stride equals the luma stride.
  image->uv_stride_ = image->y_stride_;
  std::size_t y_bytes = image->y_stride_ * size.height;
  // Example: 1280x720 takes 1280 * 720 luma bytes followed by 1280 * 360 chroma bytes.
  image->bytes_ = AlignedBytes(y_bytes + image->uv_stride_ * (size.height / 2));
  image->y_ = image->bytes_.data();
  image->uv_ = image->bytes_.data() + y_bytes;
  return image;
}

Result<Nv12Surface> Nv12Surface::create(Size size) {
  auto image = Nv12Image::create(size);
  if (!image) return std::unexpected(image.error());
  return Nv12Surface(std::move(*image));
}

}  // namespace platform::media
