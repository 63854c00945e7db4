#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "platform/x11/monitors.hpp"

namespace platform::x11 {

// When a capture grabs: at most once per refresh interval while the picture changes, the first
// frame at once, and the still picture again after `repeat_after` so that a request for a new
// keyframe is answered on a still screen too. With `watch_pointer` the pointer is looked at
// once per refresh interval while nothing else changed: X tells of no pointer motion that every
// client can see. A plain state machine: time comes from the caller.
class GrabSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  GrabSchedule(std::chrono::nanoseconds refresh, std::chrono::nanoseconds repeat_after,
               bool watch_pointer)
      : refresh_(refresh), repeat_after_(repeat_after), watch_pointer_(watch_pointer) {}

  // The captured picture (or the pointer over it) changed.
  void changed() { changed_ = true; }
  // Whether to grab now.
  bool due(Clock::time_point now) const;
  // A grab was made at `now`, whether or not it gave a frame.
  void grabbed(Clock::time_point now);
  bool pointer_check_due(Clock::time_point now) const;
  void pointer_checked(Clock::time_point now) { last_pointer_check_ = now; }
  // The latest time to look again; nothing is due before it unless something changes.
  Clock::time_point next(Clock::time_point now) const;

 private:
  std::chrono::nanoseconds refresh_;
  std::chrono::nanoseconds repeat_after_;
  bool watch_pointer_;
  bool changed_ = true;  // the first frame
  // The refresh slot of the last grab, so that late wake-ups do not slow the rate down.
  std::optional<Clock::time_point> last_slot_;
  Clock::time_point last_pointer_check_;
};

// The refresh interval of what `area` shows: that of the fastest monitor overlapping it, or
// 60 Hz when none gives a rate (Xvfb's modes carry no timing).
std::chrono::nanoseconds refresh_interval(const std::vector<MonitorInfo>& monitors,
                                          const Rect& area);

}  // namespace platform::x11
