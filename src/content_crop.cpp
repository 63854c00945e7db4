#include "src/content_crop.hpp"

#include <algorithm>

namespace window_share {

letterbox::Rect content_crop(std::uint32_t frame_width, std::uint32_t frame_height,
                             std::uint32_t content_width, std::uint32_t content_height) {
  const std::uint32_t width = std::min(frame_width, content_width);
  const std::uint32_t left = (frame_width - width) / 2;
  const std::uint32_t height = std::min(frame_height, content_height);
  const std::uint32_t spare_rows = frame_height - height;
  // The rows above the content are what is left once the bottom border is taken.
  const std::uint32_t top = spare_rows > left ? spare_rows - left : 0;
  return letterbox::Rect{left, top, left + width, top + height};
}

}  // namespace window_share
