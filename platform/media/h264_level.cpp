/*
 * Finds the lowest H.264 level whose limits hold a picture size, frame rate and bitrate, by
 * scanning x264's level table in order.
 */
#include "platform/media/h264_level.hpp"

#include <cmath>
#include <cstdint>

extern "C" {
#include <x264.h>
}

namespace platform::media {

// Sides round up to 16-pixel macroblocks and the bitrate rounds up to kbit/s. Example: 1920x1080
// is 120 x 68 = 8160 macroblocks, which is 244800 per second at 30 fps.
std::uint32_t h264_level_idc(Size size, std::uint32_t fps, std::uint32_t bitrate) {
  const std::uint64_t mb_width = (std::uint64_t{size.width} + 15) / 16;
  const std::uint64_t mb_height = (std::uint64_t{size.height} + 15) / 16;
  const std::uint64_t frame_mbs = mb_width * mb_height;
  const std::uint64_t mb_rate = frame_mbs * fps;
  const std::uint64_t kbps = (std::uint64_t{bitrate} + 999) / 1000;
  // Returned when no entry fits: the last level seen, or 52 if the table yields none.
  std::uint32_t last = 52;
  for (const x264_level_t* level = x264_levels; level->level_idc != 0; ++level) {
    if (level->level_idc == 9) continue;  // level 1b needs a constraint flag of its own
    last = level->level_idc;
    // A side may not exceed sqrt(8 * MaxFS) macroblocks.
    const std::uint64_t max_side =
        static_cast<std::uint64_t>(std::sqrt(8.0 * static_cast<double>(level->frame_size)));
    if (frame_mbs <= static_cast<std::uint64_t>(level->frame_size) && mb_width <= max_side &&
        mb_height <= max_side && mb_rate <= static_cast<std::uint64_t>(level->mbps) &&
        frame_mbs <= static_cast<std::uint64_t>(level->dpb) &&
        kbps <= static_cast<std::uint64_t>(level->bitrate)) {
      return level->level_idc;
    }
  }
  return last;
}

}  // namespace platform::media
