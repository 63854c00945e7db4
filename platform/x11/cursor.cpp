/*
 * Blends a cursor image into a BGRA frame in place. The cursor rectangle is clipped to the frame,
 * and only the three colour bytes of each covered pixel are written; fully transparent cursor
 * pixels are skipped.
 */
#include "platform/x11/cursor.hpp"

#include <algorithm>

namespace platform::x11 {

void composite_cursor(std::span<std::byte> frame, std::size_t stride, std::uint32_t width,
                      std::uint32_t height, const CursorImage& cursor) {
  // A cursor whose pixel array is shorter than width × height is skipped entirely, so its array is
  // never read past the end.
  if (cursor.argb.size() < std::size_t{cursor.width} * cursor.height) return;
  const std::int64_t x0 = std::max<std::int64_t>(cursor.left, 0);
  const std::int64_t y0 = std::max<std::int64_t>(cursor.top, 0);
  // The clipped bounds are half-open. For example, a 32-wide cursor at left −10 over a 100-wide
  // frame covers x from 0 up to 22.
  const std::int64_t x1 = std::min<std::int64_t>(cursor.left + cursor.width, width);
  const std::int64_t y1 = std::min<std::int64_t>(cursor.top + cursor.height, height);
  if (x0 >= x1 || y0 >= y1) return;
  // The last byte touched is at (y1−1)·stride + x1·4 − 1. A frame shorter than that is left
  // untouched.
  if (frame.size() < (static_cast<std::size_t>(y1) - 1) * stride + static_cast<std::size_t>(x1) * 4) {
    return;
  }
  for (std::int64_t y = y0; y < y1; ++y) {
    const std::uint32_t* source =
        cursor.argb.data() + static_cast<std::size_t>(y - cursor.top) * cursor.width;
    auto* row = reinterpret_cast<std::uint8_t*>(frame.data()) + static_cast<std::size_t>(y) * stride;
    for (std::int64_t x = x0; x < x1; ++x) {
      const std::uint32_t pixel = source[x - cursor.left];
      const std::uint32_t alpha = pixel >> 24;
      if (alpha == 0) continue;
      std::uint8_t* out = row + x * 4;
      const std::uint32_t keep = 255 - alpha;
      // Premultiplied: out = src + dst * (1 - a), rounded; clamped against bad input.
      const std::uint32_t channels[3] = {pixel & 0xff, (pixel >> 8) & 0xff, (pixel >> 16) & 0xff};
      for (int c = 0; c < 3; ++c) {
        // The cursor's low byte is blue, matching the frame's BGRA order. For example, alpha 128
        // with source 0 over destination 200 gives (200·127 + 127)/255 = 100.
        const std::uint32_t value = channels[c] + (out[c] * keep + 127) / 255;
        out[c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(value, 255));
      }
    }
  }
}

}  // namespace platform::x11
