/*
 * Builds the sender report this engine sends and reads the RTCP that comes back.
 * write_sender_report lays out a sender report with no report blocks, followed by one SDES chunk
 * carrying the CNAME. sender_report_size gives the size of that packet in advance, and
 * sender_report allocates the buffer itself. parse walks a compound packet, checks each header's
 * version, length and padding, and lets parse_one append report, NACK, PLI or FIR messages while
 * skipping every other type.
 */
#include "rtc/rtcp.hpp"

#include <algorithm>
#include <cstring>

#include "rtc/wire.hpp"

namespace rtc::rtcp {
namespace {
constexpr std::uint8_t type_sr = 200;
constexpr std::uint8_t type_rr = 201;
constexpr std::uint8_t type_sdes = 202;
constexpr std::uint8_t type_rtpfb = 205;
constexpr std::uint8_t type_psfb = 206;
constexpr std::size_t sr_size = 28;
// A report block is 24 bytes: SSRC, fraction lost with the 24-bit cumulative loss, highest
// sequence, jitter, last SR and delay since it.
constexpr std::size_t block_size = 24;

std::size_t cname_length(std::string_view cname) { return std::min<std::size_t>(cname.size(), 255); }

// For a 16-byte CNAME, 4 + 2 + 16 + 1 = 23 rounds up to 24, and the 4-byte header makes 28, so the
// whole report is 56 bytes. When 6 plus the length is already a multiple of four, a whole word of
// zeros terminates the chunk.
std::size_t sdes_size(std::string_view cname) {
  // header, SSRC, CNAME item, at least one terminating zero, padded to 32 bits
  return 4 + ((4 + 2 + cname_length(cname) + 1 + 3) / 4) * 4;
}

ReportBlock read_block(std::span<const std::byte> in, std::size_t at) {
  ReportBlock block;
  block.ssrc = wire::u32(in, at);
  block.fraction_lost = wire::u8(in, at + 4);
  // A wire value of 0xFFFFFF, for example, becomes -1 once extended below.
  std::uint32_t lost = wire::u24(in, at + 5);
  if (lost & 0x800000) lost |= 0xff000000;  // sign-extend the 24-bit field
  block.cumulative_lost = static_cast<std::int32_t>(lost);
  block.highest_sequence = wire::u32(in, at + 8);
  block.jitter = wire::u32(in, at + 12);
  block.last_sr = wire::u32(in, at + 16);
  block.delay_since_last_sr = wire::u32(in, at + 20);
  return block;
}

// `body` is the packet without its first 32-bit word and without padding.
Result<void> parse_one(std::uint8_t type, std::uint8_t count, std::span<const std::byte> body,
                       std::vector<Message>& out) {
  switch (type) {
    case type_sr:
    case type_rr: {
      const std::size_t fixed = type == type_sr ? 24 : 4;
      // Before its blocks, a sender report carries the sender SSRC and 20 bytes of sender info,
      // which is not kept; a receiver report carries only the SSRC.
      if (body.size() < fixed + count * block_size) return fail("RTCP report is truncated");
      ReceiverReport report;
      report.sender_ssrc = wire::u32(body, 0);
      report.from_sender_report = type == type_sr;
      for (std::size_t i = 0; i < count; ++i)
        report.blocks.push_back(read_block(body, fixed + i * block_size));
      out.emplace_back(std::move(report));
      return {};
    }
    case type_rtpfb:
    case type_psfb: {
      if (body.size() < 8) return fail("RTCP feedback is truncated");
      const std::uint32_t sender = wire::u32(body, 0);
      const std::uint32_t media = wire::u32(body, 4);
      const auto fci = body.subspan(8);
      // The count field holds the feedback format here: 1 is generic NACK or PLI, and 4 is FIR.
      // Any other format returns success with no message.
      if (type == type_rtpfb && count == 1) {
        if (fci.size() % 4 != 0) return fail("RTCP NACK has a partial entry");
        Nack nack{sender, media, {}};
        // Each entry is a packet id and a mask of the 16 ids after it: pid 100 with mask 0x0005
        // gives 100, 101 and 103.
        for (std::size_t at = 0; at < fci.size(); at += 4) {
          const std::uint16_t pid = wire::u16(fci, at);
          const std::uint16_t blp = wire::u16(fci, at + 2);
          nack.sequences.push_back(pid);
          for (int bit = 0; bit < 16; ++bit)
            if (blp & (1u << bit))
              nack.sequences.push_back(static_cast<std::uint16_t>(pid + bit + 1));
        }
        out.emplace_back(std::move(nack));
      } else if (type == type_psfb && count == 1) {
        out.emplace_back(PictureLossIndication{sender, media});
      } else if (type == type_psfb && count == 4) {
        if (fci.size() % 8 != 0) return fail("RTCP FIR has a partial entry");
        FullIntraRequest fir{sender, {}};
        for (std::size_t at = 0; at < fci.size(); at += 8)
          fir.entries.push_back({wire::u32(fci, at), wire::u8(fci, at + 4)});
        out.emplace_back(std::move(fir));
      }
      return {};
    }
    default:
      return {};
  }
}
}  // namespace

std::size_t sender_report_size(std::string_view cname) { return sr_size + sdes_size(cname); }

std::size_t write_sender_report(const SenderInfo& info, std::string_view cname,
                                std::span<std::byte> out) {
  const std::size_t size = sender_report_size(cname);
  // Nothing is written when `out` is short. The zero fill supplies the CNAME terminator and the
  // padding to the word boundary.
  if (out.size() < size) return 0;
  std::memset(out.data(), 0, size);
  wire::put8(out, 0, 0x80);
  wire::put8(out, 1, type_sr);
  // Length fields count 32-bit words minus one, so 28 bytes gives 6.
  wire::put16(out, 2, sr_size / 4 - 1);
  wire::put32(out, 4, info.ssrc);
  wire::put64(out, 8, info.ntp_time);
  wire::put32(out, 16, info.rtp_time);
  wire::put32(out, 20, info.packet_count);
  wire::put32(out, 24, info.octet_count);
  const std::size_t sdes = sr_size;
  const std::size_t length = cname_length(cname);
  wire::put8(out, sdes, 0x81);  // one chunk
  wire::put8(out, sdes + 1, type_sdes);
  wire::put16(out, sdes + 2, static_cast<std::uint16_t>(sdes_size(cname) / 4 - 1));
  wire::put32(out, sdes + 4, info.ssrc);
  wire::put8(out, sdes + 8, 1);  // CNAME
  wire::put8(out, sdes + 9, static_cast<std::uint8_t>(length));
  std::memcpy(out.data() + sdes + 10, cname.data(), length);
  return size;
}

std::vector<std::byte> sender_report(const SenderInfo& info, std::string_view cname) {
  std::vector<std::byte> out(sender_report_size(cname));
  write_sender_report(info, cname, out);
  return out;
}

Result<std::vector<Message>> parse(std::span<const std::byte> compound) {
  if (compound.empty()) return fail("RTCP packet is empty");
  std::vector<Message> messages;
  std::size_t at = 0;
  while (at < compound.size()) {
    const auto rest = compound.subspan(at);
    if (rest.size() < 4) return fail("RTCP packet header is truncated");
    const std::uint8_t first = wire::u8(rest, 0);
    if (first >> 6 != 2) return fail("RTCP packet has an unknown version");
    // A length field of 1, for example, means an 8-byte packet.
    const std::size_t size = (std::size_t{wire::u16(rest, 2)} + 1) * 4;
    if (size > rest.size()) return fail("RTCP packet length exceeds the datagram");
    std::size_t end = size;
    if (first & 0x20) {
      const std::size_t padding = wire::u8(rest, size - 1);
      // The last byte counts the padding including itself. It must be at least 1 and must leave
      // the 4-byte header in place.
      if (padding == 0 || padding > size - 4) return fail("RTCP padding is malformed");
      end -= padding;
    }
    auto parsed = parse_one(wire::u8(rest, 1), first & 0x1f, rest.subspan(4, end - 4), messages);
    // One malformed packet fails the whole compound and discards the messages already parsed.
    if (!parsed) return std::unexpected(parsed.error());
    at += size;
  }
  return messages;
}

bool looks_like_rtcp(std::span<const std::byte> datagram) {
  if (datagram.size() < 4) return false;
  const std::uint8_t type = wire::u8(datagram, 1);
  return wire::u8(datagram, 0) >> 6 == 2 && type >= 192 && type <= 223;
}

}  // namespace rtc::rtcp
