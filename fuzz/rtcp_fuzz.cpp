// RTCP from the peer: any bytes must give messages or an error, never a fault.
#include <cstddef>
#include <cstdint>
#include <span>

#include "rtc/rtcp.hpp"
#include "rtc/rtp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  if (auto messages = rtc::rtcp::parse(bytes)) {
    std::size_t sequences = 0;
    for (const auto& message : *messages)
      if (const auto* nack = std::get_if<rtc::rtcp::Nack>(&message))
        sequences += nack->sequences.size();
    // Each 4-byte NACK entry names at most 17 packets.
    if (sequences > 17 * size / 4 + 1) __builtin_trap();
  }
  (void)rtc::rtcp::looks_like_rtcp(bytes);
  // The same bytes as RTP, as a reader of retransmission requests would see them.
  if (auto packet = rtc::rtp::parse(bytes)) {
    if (packet->header_size + packet->payload.size() > size) __builtin_trap();
  }
  return 0;
}
