#pragma once

#include <cstdint>
#include <optional>

namespace platform {

// The high-resolution counter against which captured frames are stamped: CLOCK_MONOTONIC (the
// clock of std::chrono::steady_clock) in 100-nanosecond units. None when the clock cannot be
// read.
std::optional<std::int64_t> query_performance_counter();
// Counts per second of that counter.
std::optional<std::int64_t> query_performance_frequency();

}  // namespace platform
