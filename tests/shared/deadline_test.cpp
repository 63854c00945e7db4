/*
 * Tests that deadline::after adds an unsigned count of seconds to a steady-clock start, and gives
 * time_point::max() once the sum would not fit. This includes counts whose conversion to
 * nanoseconds would overflow.
 */
#include "src/deadline.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace std::chrono;
using Seconds = duration<std::uint64_t>;

TEST(Deadline, ADurationTooLongToRepresentNeverEnds) {
  const auto start = steady_clock::time_point{} + 1000s;
  // Whole seconds left before the clock's maximum; one second fewer is the last duration still
  // added exactly.
  const auto room = duration_cast<seconds>(steady_clock::time_point::max() - start).count();
  const auto never = steady_clock::time_point::max();
  struct Case {
    std::uint64_t seconds;
    steady_clock::time_point expected;
  };
  const Case cases[] = {
      {1, start + 1s},
      {60, start + 60s},
      {static_cast<std::uint64_t>(room) - 1, start + seconds(room - 1)},
      {static_cast<std::uint64_t>(room), never},
      // Its nanoseconds wrap an unsigned 64-bit count round to a third of a second.
      {18'446'744'074, never},
      {std::numeric_limits<std::uint64_t>::max(), never},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deadline::after(start, Seconds(c.seconds)), c.expected) << c.seconds;
  }
}
