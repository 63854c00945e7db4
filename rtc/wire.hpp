/*
 * Reads and writes unsigned integers of 8, 16, 24, 32 and 64 bits at a byte offset in a span, most
 * significant byte first. The 32- and 64-bit forms are built from two calls to the next narrower
 * form, high half at the lower offset, so every access ends in u8 or put8.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Big-endian field access for the packet writers and readers. Callers check the bounds.
namespace rtc::wire {

inline std::uint8_t u8(std::span<const std::byte> in, std::size_t at) {
  return static_cast<std::uint8_t>(in[at]);
}
inline std::uint16_t u16(std::span<const std::byte> in, std::size_t at) {
  // Bytes 0x12, 0x34 at `at` give 0x1234; the bytes are promoted to int before the shift, so the
  // high byte is not lost.
  return static_cast<std::uint16_t>((u8(in, at) << 8) | u8(in, at + 1));
}
inline std::uint32_t u24(std::span<const std::byte> in, std::size_t at) {
  // Three bytes fill the low 24 bits of the result; the top 8 bits stay zero.
  return (std::uint32_t{u8(in, at)} << 16) | (std::uint32_t{u8(in, at + 1)} << 8) | u8(in, at + 2);
}
inline std::uint32_t u32(std::span<const std::byte> in, std::size_t at) {
  return (std::uint32_t{u16(in, at)} << 16) | u16(in, at + 2);
}
inline std::uint64_t u64(std::span<const std::byte> in, std::size_t at) {
  return (std::uint64_t{u32(in, at)} << 32) | u32(in, at + 4);
}

inline void put8(std::span<std::byte> out, std::size_t at, std::uint8_t value) {
  out[at] = static_cast<std::byte>(value);
}
inline void put16(std::span<std::byte> out, std::size_t at, std::uint16_t value) {
  put8(out, at, static_cast<std::uint8_t>(value >> 8));
  put8(out, at + 1, static_cast<std::uint8_t>(value));
}
inline void put32(std::span<std::byte> out, std::size_t at, std::uint32_t value) {
  // The high half goes first, so 0x01020304 is stored as 01 02 03 04.
  put16(out, at, static_cast<std::uint16_t>(value >> 16));
  put16(out, at + 2, static_cast<std::uint16_t>(value));
}
inline void put64(std::span<std::byte> out, std::size_t at, std::uint64_t value) {
  put32(out, at, static_cast<std::uint32_t>(value >> 32));
  put32(out, at + 4, static_cast<std::uint32_t>(value));
}

}  // namespace rtc::wire
