/*
 * Computes the centred, aspect-preserving rectangle by comparing ratios through cross products in
 * 64 bits, where two 32-bit products cannot overflow.
 */
#include "src/letterbox.hpp"

namespace letterbox {

Rect letterbox_rect(std::uint32_t src_width, std::uint32_t src_height, std::uint32_t dst_width,
                    std::uint32_t dst_height) {
  if (src_width == 0 || src_height == 0 || dst_width == 0 || dst_height == 0) {
    return Rect{0, 0, dst_width, dst_height};
  }
  const std::uint64_t src_w = src_width, src_h = src_height;
  const std::uint64_t dst_w = dst_width, dst_h = dst_height;
  std::uint64_t w;
  std::uint64_t h;
  // Wider source: full width, floored height. Example: 1920x1080 into 1001x1000 gives h 563, top
  // 218, bottom 781, so the bottom bar gets 219.
  if (src_w * dst_h > dst_w * src_h) {
    w = dst_w;
    h = src_h * dst_w / src_w;
  } else {
    h = dst_h;
    w = src_w * dst_h / src_h;
  }
  const auto left = static_cast<std::uint32_t>((dst_w - w) / 2);
  const auto top = static_cast<std::uint32_t>((dst_h - h) / 2);
  return Rect{left, top, left + static_cast<std::uint32_t>(w), top + static_cast<std::uint32_t>(h)};
}

}  // namespace letterbox
