#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace platform::x11 {

// A cursor image as XFixes hands it out: premultiplied ARGB, one 32-bit value per pixel.
struct CursorImage {
  std::span<const std::uint32_t> argb;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Where the cursor's top-left pixel lands in the frame; may lie partly or wholly outside.
  std::int64_t left = 0;
  std::int64_t top = 0;
};

// Draws the cursor over a BGRA frame (source over destination, premultiplied), clipped to the
// frame. The frame's fourth byte is left as it was.
void composite_cursor(std::span<std::byte> frame, std::size_t stride, std::uint32_t width,
                      std::uint32_t height, const CursorImage& cursor);

}  // namespace platform::x11
