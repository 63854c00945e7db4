/*
 * Splits an Annex B access unit into views of its NAL units once in begin, then hands out one RTP
 * payload per call to next or next_into, walking units_ with unit_ and, while a NAL unit is being
 * cut up, fragment_at_. A run of small units that are not slices becomes one STAP-A. A unit within
 * the budget goes alone, as a view into the access unit when next allows it. Larger units become
 * FU-A fragments, written into buffer_ or into the caller's span.
 */
#include "rtc/h264_packetizer.hpp"

#include <algorithm>
#include <cstring>

namespace rtc::h264 {
namespace {
constexpr std::size_t fu_a_header = 2;
// The smallest budget that lets an FU-A carry one payload byte after its two header bytes.
constexpr std::size_t min_payload = fu_a_header + 1;

std::uint8_t byte_at(std::span<const std::byte> bytes, std::size_t at) {
  return static_cast<std::uint8_t>(bytes[at]);
}

// Index of the next 00 00 01 at or after `from`, or the size when there is none. A 01 byte is
// rare in coded data: memchr runs from one to the next far faster than a byte loop.
std::size_t find_start_code(const std::uint8_t* p, std::size_t size, std::size_t from) {
  // Scanning starts at from + 2 so that i - 2 never falls before from, and a 01 found by memchr
  // counts only when the two bytes before it are zero. For 00 00 00 01 65 and from 0, memchr finds
  // the 01 at index 3 and the start code is reported at 1, so the leading zero is left before the
  // first start code and ignored.
  for (std::size_t i = from + 2; i < size; ++i) {
    const auto* one = static_cast<const std::uint8_t*>(std::memchr(p + i, 1, size - i));
    if (!one) break;
    i = static_cast<std::size_t>(one - p);
    if (p[i - 1] == 0 && p[i - 2] == 0) return i - 2;
  }
  return size;
}

// Parameter sets, SEI, delimiters and the like: everything but coded slices and the RTP-only
// aggregation and fragmentation types.
bool aggregatable(std::span<const std::byte> unit) {
  const std::uint8_t type = byte_at(unit, 0) & 0x1f;
  // This excludes type 0, the slices 1 to 5 and the RTP-only types 24 to 31. The size limit is
  // what the STAP-A 16-bit length field can hold.
  return type >= 6 && type <= 23 && unit.size() <= 0xffff;
}
}  // namespace

void split_annex_b(std::span<const std::byte> stream,
                   std::vector<std::span<const std::byte>>& units) {
  units.clear();
  const auto* p = reinterpret_cast<const std::uint8_t*>(stream.data());
  const std::size_t size = stream.size();
  std::size_t start = find_start_code(p, size, 0);
  while (start < size) {
    const std::size_t begin = start + 3;
    const std::size_t next = find_start_code(p, size, begin);
    std::size_t end = next;
    while (end > begin && p[end - 1] == 0) --end;  // zero byte of a 4-byte start code, trailing zeros
    if (end > begin) units.push_back(stream.subspan(begin, end - begin));
    start = next;
  }
}

// max_payload_ is declared before buffer_, so it is already raised to at least 3 when the buffer
// is sized from it.
Packetizer::Packetizer(std::size_t max_payload)
    : max_payload_(std::max(max_payload, min_payload)), buffer_(max_payload_) {}

Result<void> Packetizer::begin(std::span<const std::byte> access_unit) {
  split_annex_b(access_unit, units_);
  unit_ = 0;
  fragment_at_ = 0;
  if (units_.empty()) return fail("H.264 access unit holds no NAL unit");
  return {};
}

std::size_t Packetizer::aggregate_end(std::size_t first) const {
  // Counts STAP-A bytes as one header byte plus a 2-byte length per unit. With a 1200 budget, a
  // 25-byte SPS and a 4-byte PPS before a slice give 1 + 27 + 6 = 34 bytes, and the run stops at
  // the slice.
  std::size_t total = 1;  // STAP-A header
  std::size_t i = first;
  while (i < units_.size() && aggregatable(units_[i]) &&
         total + 2 + units_[i].size() <= max_payload_) {
    total += 2 + units_[i].size();
    ++i;
  }
  return i;
}

std::optional<Payload> Packetizer::next() { return produce(buffer_, true); }

std::optional<Payload> Packetizer::next_into(std::span<std::byte> out) {
  if (out.size() < max_payload_) return std::nullopt;
  return produce(out, false);
}

std::optional<Payload> Packetizer::produce(std::span<std::byte> out, bool may_view) {
  if (unit_ >= units_.size()) return std::nullopt;
  const auto unit = units_[unit_];
  std::size_t size = 0;
  std::span<const std::byte> view;

  // Whole units are taken only when no fragmentation is under way. A run of fewer than two
  // aggregatable units, such as a lone slice, goes out as a single NAL unit packet.
  if (fragment_at_ == 0 && unit.size() <= max_payload_) {
    const std::size_t end = aggregate_end(unit_);
    if (end - unit_ >= 2) {
      std::uint8_t forbidden = 0;
      std::uint8_t nri = 0;
      size = 1;
      for (std::size_t i = unit_; i < end; ++i) {
        const auto& part = units_[i];
        forbidden |= byte_at(part, 0) & 0x80;
        nri = std::max<std::uint8_t>(nri, byte_at(part, 0) & 0x60);
        out[size] = static_cast<std::byte>(part.size() >> 8);
        out[size + 1] = static_cast<std::byte>(part.size() & 0xff);
        std::memcpy(out.data() + size + 2, part.data(), part.size());
        size += 2 + part.size();
      }
      // The STAP-A header carries the F bit if any part has it, the highest NRI among the parts,
      // and type 24.
      out[0] = static_cast<std::byte>(forbidden | nri | nal_stap_a);
      unit_ = end;
    } else {
      // next may return a view into the access unit and skip the copy, while next_into always
      // copies so the payload lands where the caller put it.
      if (may_view) {
        view = unit;
      } else {
        std::memcpy(out.data(), unit.data(), unit.size());
        size = unit.size();
      }
      ++unit_;
    }
  } else {
    const std::uint8_t header = byte_at(unit, 0);
    const bool start = fragment_at_ == 0;
    if (start) fragment_at_ = 1;  // the NAL header travels in the FU indicator and FU header
    // The first fragment skips the NAL header byte. With a 1200 budget and a 3000-byte unit,
    // chunks are 1198, 1198 and 603 bytes, starting at offsets 1, 1199 and 2397.
    const std::size_t chunk = std::min(max_payload_ - fu_a_header, unit.size() - fragment_at_);
    const bool finished = fragment_at_ + chunk == unit.size();
    // The FU indicator keeps F and NRI of the original header with type 28. The FU header sets S
    // on the first fragment and E on the last, and keeps the original type.
    out[0] = static_cast<std::byte>((header & 0xe0) | nal_fu_a);
    out[1] = static_cast<std::byte>((start ? 0x80 : 0) | (finished ? 0x40 : 0) | (header & 0x1f));
    std::memcpy(out.data() + fu_a_header, unit.data() + fragment_at_, chunk);
    size = fu_a_header + chunk;
    if (finished) {
      fragment_at_ = 0;
      ++unit_;
    } else {
      fragment_at_ += chunk;
    }
  }
  if (view.empty()) view = std::span<const std::byte>(out.data(), size);
  // unit_ reaches the end only after a unit's last packet, so the marker is set exactly on the
  // payload that finishes the access unit.
  return Payload{view, unit_ == units_.size()};
}

}  // namespace rtc::h264
