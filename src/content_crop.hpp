#pragma once

#include <cstdint>

#include "src/letterbox.hpp"

namespace window_share {

// The part of a captured browser window that holds the page content of the given size: centred
// horizontally and at the bottom, with a bottom border as wide as each side border. Content
// larger than the frame is cut to the frame.
letterbox::Rect content_crop(std::uint32_t frame_width, std::uint32_t frame_height,
                             std::uint32_t content_width, std::uint32_t content_height);

}  // namespace window_share
