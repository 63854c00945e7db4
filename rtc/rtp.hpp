#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "src/error.hpp"

namespace rtc::rtp {

constexpr std::size_t fixed_header_size = 12;
// Fixed header plus a one-byte-form extension block holding abs-capture-time (4 + 1 + 8,
// padded to 16).
constexpr std::size_t max_header_size = fixed_header_size + 16;
constexpr std::uint8_t default_abs_capture_time_id = 5;

// What the sender puts in the header of one outgoing packet.
struct Header {
  bool marker = false;
  std::uint8_t payload_type = 0;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  // NTP timestamp of the capture time; written as the absolute-capture-time extension
  // (one-byte form, 8 bytes, no clock offset) when set.
  std::optional<std::uint64_t> abs_capture_time;
  std::uint8_t abs_capture_time_id = default_abs_capture_time_id;
};

// Bytes that write_header will use for `header`.
std::size_t header_size(const Header& header);

// Writes the header into the front of `out`; returns its size, or 0 when `out` is too small or
// the extension id is outside 1..14.
std::size_t write_header(const Header& header, std::span<std::byte> out);

// A received (or stored) packet, viewing the bytes it was parsed from.
struct Packet {
  bool marker = false;
  bool padding = false;
  std::uint8_t payload_type = 0;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::size_t header_size = 0;  // fixed header, CSRCs and extension block
  std::optional<std::uint64_t> abs_capture_time;
  std::span<const std::byte> payload;  // padding removed
};

// Parses an RTP packet; the absolute capture time is looked up under `abs_capture_time_id` in a
// one-byte-form extension block (a two-byte-form block is skipped as a whole).
Result<Packet> parse(std::span<const std::byte> packet,
                     std::uint8_t abs_capture_time_id = default_abs_capture_time_id);

// Builds the retransmission of `original` (a complete RTP packet without padding trouble):
// its header with the RTX payload type, sequence and SSRC, then the original sequence number,
// then the original payload. Returns the size written into `out`, or an error when `original`
// does not parse or `out` is too small (it needs original.size() + 2).
Result<std::size_t> write_rtx(std::span<const std::byte> original, std::uint8_t rtx_payload_type,
                              std::uint16_t rtx_sequence, std::uint32_t rtx_ssrc,
                              std::span<std::byte> out);

// Recently sent packets by sequence number, for retransmission on NACK. Bounded both by count
// and by total bytes; the oldest packets go first. Slots keep their buffers, so storing does
// not allocate once every slot has held a packet of the usual size.
class PacketHistory {
 public:
  PacketHistory(std::size_t max_packets, std::size_t max_bytes);

  // Stores a copy of `packet` under `sequence`, replacing an older one with the same number.
  // A packet larger than max_bytes is not stored.
  void store(std::uint16_t sequence, std::span<const std::byte> packet);
  // The stored packet, valid until the next store or clear.
  std::optional<std::span<const std::byte>> find(std::uint16_t sequence) const;
  void clear();

  std::size_t size() const { return count_; }
  std::size_t bytes() const { return bytes_; }

 private:
  struct Slot {
    std::uint16_t sequence = 0;
    bool used = false;
    std::vector<std::byte> data;
  };
  void evict_oldest();
  std::optional<std::size_t> slot_of(std::uint16_t sequence) const;

  std::size_t max_bytes_;
  std::vector<Slot> slots_;  // ring in store order; removed packets leave unused slots
  std::size_t oldest_ = 0;   // first ring position in use
  std::size_t filled_ = 0;   // ring positions from oldest_ on, unused ones included
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
  // Ring position + 1 of each stored sequence number (0: none), so lookups do not scan.
  std::vector<std::uint32_t> position_ = std::vector<std::uint32_t>(65536);
};

}  // namespace rtc::rtp
