#include "rtc/srtp_session.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using rtc::dtls::SrtpKeys;
using rtc::dtls::SrtpProfile;

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = std::uint8_t(seed + i * 13);
  return out;
}

// An RTP packet with two CSRCs and a one-byte header extension, so the encrypted part starts
// past both.
std::vector<std::uint8_t> rtp_packet(std::uint16_t sequence, std::uint32_t ssrc) {
  std::vector<std::uint8_t> p{0x92, 108, std::uint8_t(sequence >> 8), std::uint8_t(sequence),
                              0, 1, 2, 3, std::uint8_t(ssrc >> 24), std::uint8_t(ssrc >> 16),
                              std::uint8_t(ssrc >> 8), std::uint8_t(ssrc),
                              1, 1, 1, 1, 2, 2, 2, 2,
                              0xbe, 0xde, 0, 1, 0x50, 7, 0, 0};
  auto payload = bytes(300, std::uint8_t(sequence));
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// What we protect, libsrtp on the other side takes: across a sequence number wrap, with a late
// packet from before the wrap, for two SSRCs at once.
TEST(SrtpSession, OutgoingRtpOfBothProfilesOpensAtTheReceiverAcrossTheWrap) {
  for (auto profile : {SrtpProfile::aes128_cm_sha1_80, SrtpProfile::aead_aes_128_gcm}) {
    const std::size_t key_size = profile == SrtpProfile::aes128_cm_sha1_80 ? 30 : 28;
    const auto a = bytes(key_size, 1), b = bytes(key_size, 99);
    auto sender = rtc::SrtpSession::create(SrtpKeys{profile, a, b}).value();
    auto receiver = rtc::SrtpSession::create(SrtpKeys{profile, b, a}).value();
    std::vector<std::uint16_t> order;
    for (std::uint32_t s = 65500; s < 65536 + 40; ++s)
      if (s != 65534) order.push_back(std::uint16_t(s));
    order.push_back(65534);
    for (std::uint32_t ssrc : {0x11223344u, 0x55667788u}) {
      for (auto sequence : order) {
        const auto plain = rtp_packet(sequence, ssrc);
        auto packet = plain;
        ASSERT_TRUE(sender.protect_rtp(packet));
        EXPECT_NE(packet, plain);
        ASSERT_TRUE(receiver.unprotect_rtp(packet)) << sequence;
        EXPECT_EQ(packet, plain) << sequence;
      }
    }
    auto tampered = rtp_packet(40, 0x11223344u);
    ASSERT_TRUE(sender.protect_rtp(tampered));
    tampered[40] ^= 1;
    EXPECT_FALSE(receiver.unprotect_rtp(tampered));
  }
}

}  // namespace
