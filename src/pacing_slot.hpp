#pragma once

#include <chrono>
#include <optional>

namespace pacing {

// The slot to record for a step taken at `now` on a grid of `interval` whose last slot was
// `last`: the next slot when the step came less than one interval after it, so that late
// wake-ups do not shift every later slot and lower the rate; `now` the first time or after a
// longer pause.
inline std::chrono::steady_clock::time_point kept_slot(
    std::optional<std::chrono::steady_clock::time_point> last,
    std::chrono::steady_clock::time_point now, std::chrono::nanoseconds interval) {
  if (last && now - *last >= interval && now - *last - interval < interval) {
    return *last + interval;
  }
  return now;
}

}  // namespace pacing
