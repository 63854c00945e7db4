#pragma once

#include <chrono>
#include <cstdint>

namespace rtc::ntp {

// 64-bit NTP timestamp (seconds since 1900 in the high word, binary fraction in the low word)
// of a wall-clock instant. Used by sender reports and the absolute-capture-time extension.
std::uint64_t from_system(std::chrono::system_clock::time_point time);

// The wall-clock instant of an NTP timestamp (to microsecond precision).
std::chrono::system_clock::time_point to_system(std::uint64_t ntp);

// The middle 32 bits of an NTP timestamp, as carried in the LSR field of report blocks.
constexpr std::uint32_t compact(std::uint64_t ntp) { return static_cast<std::uint32_t>(ntp >> 16); }

}  // namespace rtc::ntp
