#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "src/error.hpp"

namespace rtc::h264 {

// NAL unit types that matter here.
constexpr std::uint8_t nal_idr = 5;
constexpr std::uint8_t nal_sei = 6;
constexpr std::uint8_t nal_sps = 7;
constexpr std::uint8_t nal_pps = 8;
constexpr std::uint8_t nal_aud = 9;
constexpr std::uint8_t nal_stap_a = 24;
constexpr std::uint8_t nal_fu_a = 28;

// The NAL units of an Annex B byte stream (3- and 4-byte start codes), in order, without their
// start codes and trailing zero bytes. Bytes before the first start code and empty units are
// dropped. Appends to `units` (cleared first) so its capacity is reused.
void split_annex_b(std::span<const std::byte> stream,
                   std::vector<std::span<const std::byte>>& units);

// One RTP payload. It views either the access unit itself (a single NAL unit packet) or the
// packetiser's own buffer (STAP-A, FU-A); valid until the next call to next() or begin().
struct Payload {
  std::span<const std::byte> bytes;
  bool marker = false;  // last packet of the access unit
};

// RFC 6184 packetisation mode 1. Small NAL units that are not slices (SPS, PPS, SEI, AUD, ...)
// and follow each other go together into one STAP-A when more than one fits; a NAL unit that
// fits the budget goes alone; larger ones are cut into FU-A fragments.
//
//   Packetizer p(1200);
//   if (auto started = p.begin(access_unit); !started) ...
//   while (auto payload = p.next()) send(payload->bytes, payload->marker);
//
// Once warmed up it does not allocate.
class Packetizer {
 public:
  // `max_payload` is the RTP payload budget per packet; at least 3 bytes.
  explicit Packetizer(std::size_t max_payload = 1200);

  std::size_t max_payload() const { return max_payload_; }

  // Starts on an access unit, which must outlive the packets taken from it. An access unit
  // with no NAL unit is an error.
  Result<void> begin(std::span<const std::byte> access_unit);
  // The next packet's payload, or none when the access unit is done.
  std::optional<Payload> next();
  // The same, but the payload is always written into `out` (at least max_payload() bytes; none
  // and no progress when it is smaller), so a caller can place it right after its RTP header.
  std::optional<Payload> next_into(std::span<std::byte> out);

 private:
  std::size_t aggregate_end(std::size_t first) const;
  std::optional<Payload> produce(std::span<std::byte> out, bool may_view);

  std::size_t max_payload_;
  std::vector<std::byte> buffer_;
  std::vector<std::span<const std::byte>> units_;
  std::size_t unit_ = 0;          // next NAL unit to send
  std::size_t fragment_at_ = 0;   // offset into units_[unit_] while fragmenting, 0 otherwise
};

}  // namespace rtc::h264
