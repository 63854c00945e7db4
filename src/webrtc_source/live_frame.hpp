#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

namespace webrtc_source {

// The wall clock at the resolution the frame stream carries (nanoseconds since the epoch).
using CaptureTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// One encoded frame inside the sender: an H.264 access unit in Annex B form.
struct LiveFrame {
  std::vector<std::byte> data;
  CaptureTime capture_time;
  bool keyframe = false;
};

}  // namespace webrtc_source
