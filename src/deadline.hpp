#pragma once

#include <chrono>
#include <cstdint>

namespace deadline {

// The moment `duration` after `start` on the steady clock, or the clock's last moment when the
// sum does not fit: a duration too long to represent never ends by time.
inline std::chrono::steady_clock::time_point after(
    std::chrono::steady_clock::time_point start, std::chrono::duration<std::uint64_t> duration) {
  using Clock = std::chrono::steady_clock;
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - start);
  if (duration.count() >= static_cast<std::uint64_t>(room.count())) {
    return Clock::time_point::max();
  }
  return start + std::chrono::seconds(static_cast<std::int64_t>(duration.count()));
}

}  // namespace deadline
