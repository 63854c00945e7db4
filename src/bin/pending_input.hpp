#pragma once

#include <chrono>
#include <optional>

#include "src/bin/gpu_surface.hpp"

namespace app {

using MonotonicTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// One converted frame on its way through the encoder: waiting in the mailbox, then in flight.
struct PendingInput {
  GpuSurface surface;
  // When the capture callback began handling the frame.
  MonotonicTime arrived_at;
  // The frame header's capture time.
  WallTime capture_time;
  // Set once the encoder accepted the frame.
  std::optional<MonotonicTime> submitted_at;
};

}  // namespace app
