#include "platform/x11/grab_schedule.hpp"

#include <gtest/gtest.h>

namespace {

using namespace platform::x11;
using namespace std::chrono_literals;
using Clock = GrabSchedule::Clock;

constexpr auto kRefresh = 16'666'667ns;
const Clock::time_point t0 = Clock::time_point(1000s);

TEST(GrabSchedule, FirstFrameAtOnceThenAStillPictureOnlyAfterTheRepeat) {
  GrabSchedule schedule(kRefresh, 1s, false);
  EXPECT_TRUE(schedule.due(t0));
  EXPECT_EQ(schedule.next(t0), t0);
  schedule.grabbed(t0);
  EXPECT_FALSE(schedule.due(t0 + 1s - 1ns));
  EXPECT_EQ(schedule.next(t0 + 5ms), t0 + 1s);
  EXPECT_TRUE(schedule.due(t0 + 1s));
  EXPECT_FALSE(schedule.pointer_check_due(t0 + 500ms));  // the pointer is not watched
}

TEST(GrabSchedule, ChangesAreGrabbedAtMostOncePerRefreshWithoutDrift) {
  GrabSchedule schedule(kRefresh, 1s, false);
  schedule.grabbed(t0);
  schedule.changed();
  EXPECT_FALSE(schedule.due(t0 + kRefresh - 1ns));
  EXPECT_EQ(schedule.next(t0 + 1ms), t0 + kRefresh);
  EXPECT_TRUE(schedule.due(t0 + kRefresh));

  // Woken 3 ms late: the next slot stays one refresh after the last one, not after the wake-up.
  schedule.grabbed(t0 + kRefresh + 3ms);
  schedule.changed();
  EXPECT_EQ(schedule.next(t0 + kRefresh + 4ms), t0 + 2 * kRefresh);

  // After a pause of more than one refresh the slots start again from the grab.
  schedule.grabbed(t0 + 2 * kRefresh);
  const auto later = t0 + 2 * kRefresh + 300ms;
  schedule.changed();
  EXPECT_TRUE(schedule.due(later));
  schedule.grabbed(later);
  schedule.changed();
  EXPECT_EQ(schedule.next(later), later + kRefresh);
}

TEST(GrabSchedule, AWatchedPointerIsLookedAtOncePerRefreshWhileNothingChanged) {
  GrabSchedule schedule(kRefresh, 1s, true);
  EXPECT_FALSE(schedule.pointer_check_due(t0));  // the first grab comes first
  schedule.grabbed(t0);
  EXPECT_FALSE(schedule.pointer_check_due(t0 + kRefresh - 1ns));
  EXPECT_EQ(schedule.next(t0 + 1ms), t0 + kRefresh);
  EXPECT_TRUE(schedule.pointer_check_due(t0 + kRefresh));
  schedule.pointer_checked(t0 + kRefresh + 1ms);
  EXPECT_EQ(schedule.next(t0 + kRefresh + 2ms), t0 + 2 * kRefresh + 1ms);
  EXPECT_FALSE(schedule.due(t0 + kRefresh + 2ms));

  schedule.changed();  // a change is grabbed, not looked at
  EXPECT_FALSE(schedule.pointer_check_due(t0 + 3 * kRefresh));
  EXPECT_TRUE(schedule.due(t0 + 3 * kRefresh));
}

TEST(GrabSchedule, RefreshIntervalIsThatOfTheFastestMonitorShowingTheArea) {
  auto monitor = [](std::int32_t x, std::uint32_t millihertz) {
    MonitorInfo info;
    info.bounds = Rect{x, 0, 1920, 1080};
    info.mode.refresh_millihertz = millihertz;
    return info;
  };
  const Rect left{0, 0, 1920, 1080};
  const Rect across{1800, 0, 400, 300};
  struct Case {
    std::vector<MonitorInfo> monitors;
    Rect area;
    std::chrono::nanoseconds interval;
  };
  const Case cases[] = {
      {{}, left, 16'666'666ns},                                          // no monitor: 60 Hz
      {{monitor(0, 0)}, left, 16'666'666ns},                             // no timing (Xvfb)
      {{monitor(0, 500)}, left, 16'666'666ns},                           // below 1 Hz
      {{monitor(0, 144'000)}, left, 6'944'444ns},
      {{monitor(0, 59'940), monitor(1920, 144'000)}, left, 16'683'350ns},  // the other is not shown
      {{monitor(0, 59'940), monitor(1920, 144'000)}, across, 6'944'444ns},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refresh_interval(c.monitors, c.area), c.interval)
        << c.monitors.size() << " monitors, area at " << c.area.x;
  }
}

}  // namespace
