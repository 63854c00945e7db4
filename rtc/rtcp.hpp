#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "src/error.hpp"

namespace rtc::rtcp {

// What we report about our own stream.
struct SenderInfo {
  std::uint32_t ssrc = 0;
  std::uint64_t ntp_time = 0;  // see rtc::ntp::from_system
  std::uint32_t rtp_time = 0;
  std::uint32_t packet_count = 0;
  std::uint32_t octet_count = 0;  // payload octets
};

// Bytes that write_sender_report will use (a CNAME is cut at 255 bytes).
std::size_t sender_report_size(std::string_view cname);

// Writes a compound packet of a sender report (no report blocks) and an SDES chunk carrying
// `cname` for the same SSRC. Returns its size, or 0 when `out` is too small.
std::size_t write_sender_report(const SenderInfo& info, std::string_view cname,
                                std::span<std::byte> out);
std::vector<std::byte> sender_report(const SenderInfo& info, std::string_view cname);

struct ReportBlock {
  std::uint32_t ssrc = 0;  // the source this block reports on
  std::uint8_t fraction_lost = 0;
  std::int32_t cumulative_lost = 0;  // 24-bit signed on the wire
  std::uint32_t highest_sequence = 0;  // extended
  std::uint32_t jitter = 0;
  std::uint32_t last_sr = 0;
  std::uint32_t delay_since_last_sr = 0;  // units of 1/65536 s

  auto operator<=>(const ReportBlock&) const = default;
};

// A receiver report, or the report blocks of a sender report from the peer.
struct ReceiverReport {
  std::uint32_t sender_ssrc = 0;
  bool from_sender_report = false;
  std::vector<ReportBlock> blocks;
};

// Generic NACK: every sequence number the feedback asks for, in packet order.
struct Nack {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::vector<std::uint16_t> sequences;
};

struct PictureLossIndication {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
};

struct FullIntraRequest {
  struct Entry {
    std::uint32_t ssrc = 0;
    std::uint8_t sequence = 0;  // command sequence number: a repeat carries the same one
  };
  std::uint32_t sender_ssrc = 0;
  std::vector<Entry> entries;
};

using Message = std::variant<ReceiverReport, Nack, PictureLossIndication, FullIntraRequest>;

// Parses a compound (or reduced-size) RTCP packet into the messages above. Other packet types
// and feedback formats (SDES, BYE, APP, XR, REMB, transport-cc, ...) are skipped. A packet whose
// version, length, padding or body size does not add up is an error.
Result<std::vector<Message>> parse(std::span<const std::byte> compound);

// True when the first bytes look like RTCP rather than RTP (RFC 5761 payload-type ranges).
bool looks_like_rtcp(std::span<const std::byte> datagram);

}  // namespace rtc::rtcp
