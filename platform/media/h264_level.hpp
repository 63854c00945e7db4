#pragma once

#include <cstdint>

#include "platform/media/image.hpp"

namespace platform::media {

// The lowest H.264 level (level_idc: 31 for 3.1, 42 for 4.2) whose limits hold the picture
// size, the macroblock rate and the bitrate; the highest level when none does.
std::uint32_t h264_level_idc(Size size, std::uint32_t fps, std::uint32_t bitrate);

}  // namespace platform::media
