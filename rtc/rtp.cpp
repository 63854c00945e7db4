/*
 * Writes and reads RTP headers, builds retransmission packets, and keeps sent packets so they can
 * be resent. write_header emits the fixed header plus, when a capture time is set, one
 * one-byte-profile extension carrying it. parse reads headers back and returns a payload span into
 * the caller's bytes. write_rtx reparses a stored packet into the RFC 4588 form. PacketHistory
 * keeps packets in a ring of slots in sending order, with a table from sequence number to slot so
 * NACK lookups need no search.
 */
#include "rtc/rtp.hpp"

#include <algorithm>
#include <cstring>

#include "rtc/wire.hpp"

namespace rtc::rtp {
namespace {
constexpr std::uint16_t one_byte_profile = 0xBEDE;
constexpr std::size_t abs_capture_time_block = 16;  // profile, length, 1 + 8 bytes, padding
}  // namespace

std::size_t header_size(const Header& header) {
  return fixed_header_size + (header.abs_capture_time ? abs_capture_time_block : 0);
}

std::size_t write_header(const Header& header, std::span<std::byte> out) {
  const std::size_t size = header_size(header);
  if (out.size() < size) return 0;
  // The one-byte form allows ids 1 to 14, since 0 marks padding and 15 ends the list. A bad id
  // yields 0, the same as a short buffer.
  if (header.abs_capture_time && (header.abs_capture_time_id < 1 || header.abs_capture_time_id > 14))
    return 0;
  wire::put8(out, 0, header.abs_capture_time ? 0x90 : 0x80);
  wire::put8(out, 1,
             static_cast<std::uint8_t>((header.marker ? 0x80 : 0) | (header.payload_type & 0x7f)));
  wire::put16(out, 2, header.sequence);
  wire::put32(out, 4, header.timestamp);
  wire::put32(out, 8, header.ssrc);
  if (header.abs_capture_time) {
    wire::put16(out, 12, one_byte_profile);
    wire::put16(out, 14, 3);  // 32-bit words after this field
    // The id goes in the high nibble and the length minus one in the low: id 5 with 8 bytes gives
    // 0x57. The 3 zero bytes that follow pad this 9-byte element to the 3 words declared above.
    wire::put8(out, 16, static_cast<std::uint8_t>(header.abs_capture_time_id << 4 | (8 - 1)));
    wire::put64(out, 17, *header.abs_capture_time);
    std::memset(out.data() + 25, 0, 3);
  }
  return size;
}

Result<Packet> parse(std::span<const std::byte> bytes, std::uint8_t abs_capture_time_id) {
  if (bytes.size() < fixed_header_size) return fail("RTP packet is shorter than its header");
  const std::uint8_t first = wire::u8(bytes, 0);
  if (first >> 6 != 2) return fail("RTP packet has an unknown version");
  Packet packet;
  packet.padding = (first & 0x20) != 0;
  packet.marker = (wire::u8(bytes, 1) & 0x80) != 0;
  packet.payload_type = wire::u8(bytes, 1) & 0x7f;
  packet.sequence = wire::u16(bytes, 2);
  packet.timestamp = wire::u32(bytes, 4);
  packet.ssrc = wire::u32(bytes, 8);
  // The low four bits of the first byte count the 4-byte CSRC entries to skip.
  std::size_t at = fixed_header_size + 4u * (first & 0x0f);
  if (at > bytes.size()) return fail("RTP packet is shorter than its CSRC list");
  if (first & 0x10) {
    if (at + 4 > bytes.size()) return fail("RTP header extension is truncated");
    const std::uint16_t profile = wire::u16(bytes, at);
    const std::size_t length = 4u * wire::u16(bytes, at + 2);
    const std::size_t begin = at + 4;
    const std::size_t end = begin + length;
    if (end > bytes.size()) return fail("RTP header extension is truncated");
    if (profile == one_byte_profile) {
      std::size_t i = begin;
      while (i < end) {
        const std::uint8_t element = wire::u8(bytes, i);
        if (element == 0) {  // padding between elements
          ++i;
          continue;
        }
        const std::uint8_t id = element >> 4;
        if (id == 15) break;
        const std::size_t size = (element & 0x0f) + 1u;
        if (i + 1 + size > end) return fail("RTP header extension element is truncated");
        // The 16-byte form adds an estimated clock offset after the capture time; only the first 8
        // bytes are read.
        if (id == abs_capture_time_id && (size == 8 || size == 16))
          packet.abs_capture_time = wire::u64(bytes, i + 1);
        i += 1 + size;
      }
    }
    // Other profiles, such as the two-byte one, are skipped whole.
    at = end;
  }
  packet.header_size = at;
  std::size_t payload_end = bytes.size();
  if (packet.padding) {
    const std::size_t padding = wire::u8(bytes, bytes.size() - 1);
    if (padding == 0 || padding > bytes.size() - at) return fail("RTP padding is malformed");
    payload_end -= padding;
  }
  packet.payload = bytes.subspan(at, payload_end - at);
  return packet;
}

Result<std::size_t> write_rtx(std::span<const std::byte> original, std::uint8_t rtx_payload_type,
                              std::uint16_t rtx_sequence, std::uint32_t rtx_ssrc,
                              std::span<std::byte> out) {
  auto packet = parse(original);
  if (!packet) return std::unexpected(packet.error());
  // The RTX payload is the 2-byte original sequence number followed by the original payload
  // without its padding: a 12-byte header with 1000 payload bytes gives 1014.
  const std::size_t size = packet->header_size + 2 + packet->payload.size();
  if (out.size() < size) return fail("RTX buffer is too small");
  std::memcpy(out.data(), original.data(), packet->header_size);
  wire::put8(out, 0, wire::u8(out, 0) & ~0x20);  // the original padding is not carried
  // The marker bit is kept, while payload type, sequence and SSRC become the RTX stream's.
  wire::put8(out, 1,
             static_cast<std::uint8_t>((wire::u8(out, 1) & 0x80) | (rtx_payload_type & 0x7f)));
  wire::put16(out, 2, rtx_sequence);
  wire::put32(out, 8, rtx_ssrc);
  wire::put16(out, packet->header_size, packet->sequence);
  if (!packet->payload.empty())
    std::memcpy(out.data() + packet->header_size + 2, packet->payload.data(),
                packet->payload.size());
  return size;
}

PacketHistory::PacketHistory(std::size_t max_packets, std::size_t max_bytes)
    : max_bytes_(max_bytes), slots_(std::max<std::size_t>(max_packets, 1)) {}

// Slots from oldest_ onward may be holes left by replaced packets. They are passed over until one
// stored packet is removed, and nothing happens when filled_ is 0.
void PacketHistory::evict_oldest() {
  while (filled_ > 0) {
    Slot& slot = slots_[oldest_];
    oldest_ = (oldest_ + 1) % slots_.size();
    --filled_;
    if (slot.used) {
      slot.used = false;
      position_[slot.sequence] = 0;
      bytes_ -= slot.data.size();
      --count_;
      return;
    }
  }
}

void PacketHistory::store(std::uint16_t sequence, std::span<const std::byte> packet) {
  // A repeated sequence number turns the older copy into a hole, which stays in the ring until
  // eviction passes it.
  if (auto existing = slot_of(sequence)) {
    Slot& slot = slots_[*existing];
    slot.used = false;
    position_[sequence] = 0;
    bytes_ -= slot.data.size();
    --count_;
  }
  // A packet over the byte budget is not kept, and its older copy is already gone.
  if (packet.size() > max_bytes_) return;
  // A full ring gives up at least one slot, so the position computed below is free.
  if (filled_ == slots_.size()) evict_oldest();
  while (count_ > 0 && bytes_ + packet.size() > max_bytes_) evict_oldest();
  // Only holes remain, and restarting at slot 0 keeps them from being walked again.
  if (count_ == 0) {  // only holes left
    oldest_ = 0;
    filled_ = 0;
  }
  // The packet goes in the slot after the newest one. position_ stores the slot plus one, so that
  // 0 means absent.
  const std::size_t position = (oldest_ + filled_) % slots_.size();
  Slot& slot = slots_[position];
  position_[sequence] = static_cast<std::uint32_t>(position + 1);
  slot.sequence = sequence;
  slot.used = true;
  slot.data.assign(packet.begin(), packet.end());
  ++filled_;
  ++count_;
  bytes_ += packet.size();
}

std::optional<std::size_t> PacketHistory::slot_of(std::uint16_t sequence) const {
  const std::uint32_t position = position_[sequence];
  if (position == 0) return std::nullopt;
  const Slot& slot = slots_[position - 1];
  if (!slot.used || slot.sequence != sequence) return std::nullopt;
  return position - 1;
}

std::optional<std::span<const std::byte>> PacketHistory::find(std::uint16_t sequence) const {
  const auto index = slot_of(sequence);
  if (!index) return std::nullopt;
  return std::span<const std::byte>(slots_[*index].data);
}

void PacketHistory::clear() {
  // Slot buffers keep their capacity; only the flags, the table and the counters are reset.
  for (Slot& slot : slots_) slot.used = false;
  std::fill(position_.begin(), position_.end(), 0u);
  oldest_ = filled_ = count_ = bytes_ = 0;
}

}  // namespace rtc::rtp
