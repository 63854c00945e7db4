#pragma once

#include <cstdint>

namespace letterbox {

// A pixel rectangle; right and bottom are exclusive.
struct Rect {
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t right = 0;
  std::uint32_t bottom = 0;

  std::uint32_t width() const { return right - left; }
  std::uint32_t height() const { return bottom - top; }
  bool operator==(const Rect&) const = default;
};

// Where a source of the given size lands inside the destination when scaled without
// distortion and centred, the rest being black bars. An odd leftover pixel goes to the right or
// bottom bar; any zero size gives the whole destination.
Rect letterbox_rect(std::uint32_t src_width, std::uint32_t src_height, std::uint32_t dst_width,
                    std::uint32_t dst_height);

}  // namespace letterbox
