/*
 * Implements the grab schedule as a pure function of the times the caller passes in. The caller
 * asks due and pointer_check_due, reports grabs and pointer checks, and sleeps until next.
 * refresh_interval supplies the pacing period from the monitors under the captured area.
 */
#include "platform/x11/grab_schedule.hpp"

#include <algorithm>

#include "src/pacing_slot.hpp"

namespace platform::x11 {

bool GrabSchedule::due(Clock::time_point now) const {
  if (!last_slot_) return true;
  if (changed_) return now >= *last_slot_ + refresh_;
  return now >= *last_slot_ + repeat_after_;
}

bool GrabSchedule::pointer_check_due(Clock::time_point now) const {
  return watch_pointer_ && !changed_ && last_slot_ && now >= last_pointer_check_ + refresh_;
}

void GrabSchedule::grabbed(Clock::time_point now) {
  changed_ = false;
  last_pointer_check_ = now;  // the grab drew the pointer where it is
  last_slot_ = pacing::kept_slot(last_slot_, now, refresh_);
}

GrabSchedule::Clock::time_point GrabSchedule::next(Clock::time_point now) const {
  if (!last_slot_) return now;
  if (changed_) return std::max(now, *last_slot_ + refresh_);
  Clock::time_point at = *last_slot_ + repeat_after_;
  // While the pointer is watched, the pointer check can wake the loop earlier than repeat_after.
  // With a 1 s repeat and 60 Hz, the loop wakes about 16.7 ms after the last check.
  if (watch_pointer_) at = std::min(at, last_pointer_check_ + refresh_);
  return std::max(now, at);
}

std::chrono::nanoseconds refresh_interval(const std::vector<MonitorInfo>& monitors,
                                          const Rect& area) {
  std::uint32_t fastest = 0;
  for (const MonitorInfo& monitor : monitors) {
    if (monitor.bounds.overlaps(area)) fastest = std::max(fastest, monitor.mode.refresh_millihertz);
  }
  constexpr std::uint32_t kDefaultMillihertz = 60'000;
  if (fastest < 1000) fastest = kDefaultMillihertz;  // below 1 Hz is no rate to pace by
  // Converts millihertz to nanoseconds: 10¹² / 60,000 = 16,666,666 ns at 60 Hz. Flooring at 1000
  // also keeps the divisor nonzero.
  return std::chrono::nanoseconds(std::int64_t{1'000'000'000'000} / fastest);
}

}  // namespace platform::x11
