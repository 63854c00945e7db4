/*
 * Converts between system_clock time points and 64-bit NTP timestamps, which hold 32 bits of
 * seconds since 1900 above a 32-bit binary fraction of a second.
 */
#include "rtc/ntp.hpp"

namespace rtc::ntp {
namespace {
// Seconds from 1900-01-01 (NTP era 0) to 1970-01-01.
constexpr std::int64_t unix_offset = 2'208'988'800;
}  // namespace

std::uint64_t from_system(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(time.time_since_epoch());
  // floor keeps the sub-second remainder non-negative for times before 1970.
  auto seconds = floor<std::chrono::seconds>(since_epoch);
  const auto nanos = static_cast<std::uint64_t>((since_epoch - seconds).count());
  // Wraps into the next era after 2036, as NTP does.
  const auto ntp_seconds = static_cast<std::uint32_t>(seconds.count() + unix_offset);
  // nanos is below 2^30, so shifting it by 32 still fits in 64 bits. Half a second gives a
  // fraction of 2^31.
  const std::uint64_t fraction = (nanos << 32) / 1'000'000'000u;
  return (std::uint64_t{ntp_seconds} << 32) | fraction;
}

std::chrono::system_clock::time_point to_system(std::uint64_t ntp) {
  using namespace std::chrono;
  // The seconds are read as era 0.
  const auto seconds = static_cast<std::int64_t>(ntp >> 32) - unix_offset;
  // Adding 2^31 before the shift rounds to the nearest microsecond, so a fraction of 2^31 gives
  // 500000 µs.
  const auto micros =
      static_cast<std::int64_t>(((ntp & 0xffff'ffffu) * 1'000'000u + (1u << 31)) >> 32);
  return system_clock::time_point(
      duration_cast<system_clock::duration>(std::chrono::seconds(seconds) + microseconds(micros)));
}

}  // namespace rtc::ntp
