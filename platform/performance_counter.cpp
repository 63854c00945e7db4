/*
 * Reads CLOCK_MONOTONIC and scales it to 100-nanosecond ticks, so the frequency is a fixed ten
 * million ticks per second.
 */
#include "platform/performance_counter.hpp"

#include <time.h>

namespace platform {

std::optional<std::int64_t> query_performance_counter() {
  timespec now{};
  if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) return std::nullopt;
  return static_cast<std::int64_t>(now.tv_sec) * 10'000'000 + now.tv_nsec / 100;
}

std::optional<std::int64_t> query_performance_frequency() { return 10'000'000; }

}  // namespace platform
