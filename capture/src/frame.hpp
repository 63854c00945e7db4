#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "capture/src/d3d11.hpp"

namespace frame {

// One captured frame as the handler receives it. Everything it points to is valid only
// during the handler's call; the buffer is reused as soon as the call returns.
struct Frame {
  d3d11::Device* device = nullptr;                 // borrowed from the session
  d3d11::DeviceContext* device_context = nullptr;  // borrowed from the session
  // Rows of BGRA pixels (byte order B, G, R, then a byte that is padding for windows without
  // alpha), `stride` bytes apart, `height` rows of `width` pixels.
  std::span<const std::byte> pixels;
  std::size_t stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // When the frame was grabbed: 100 ns units of CLOCK_MONOTONIC (std::chrono::steady_clock),
  // the clock the handler's performance counter reads.
  std::int64_t timestamp = 0;
  std::uint8_t color_format = 0;
};

}  // namespace frame
