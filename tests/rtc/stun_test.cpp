/*
 * Checks STUN parsing and the MESSAGE-INTEGRITY and FINGERPRINT checks against the RFC 5769 sample
 * request and IPv4 and IPv6 responses, and checks that Builder output re-parses and verifies with
 * the same key. parse only checks structure; the integrity and fingerprint checks are separate
 * calls that take the raw bytes next to the parsed message, so a corrupted message can still parse
 * and then fail them.
 */
#include "rtc/stun.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Reads whitespace-separated hex tokens, one byte each; std::stoul throws on a token with no hex
// digits, and the result is narrowed to 8 bits.
std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::istringstream in{std::string(text)};
  std::string byte;
  while (in >> byte) out.push_back(std::uint8_t(std::stoul(byte, nullptr, 16)));
  return out;
}

// Short-term credential the sample messages are signed with; check_integrity and finish both key
// their HMAC with it.
constexpr std::string_view password = "VOgYmcXo6WrTqBz/QlBxDz";

// RFC 5769 test vectors.
const auto request = hex(R"(
  00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae
  80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74
  00 24 00 04 6e 00 01 ff
  80 29 00 08 93 2f f9 b1 51 26 3b 36
  00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20
  00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2
  80 28 00 04 e5 7a 3b cf)");
const auto response_v4 = hex(R"(
  01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae
  80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20
  00 20 00 08 00 01 a1 47 e1 12 a6 43
  00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7
  80 28 00 04 c0 7d 4c 96)");
const auto response_v6 = hex(R"(
  01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae
  80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20
  00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9
  00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41
  80 28 00 04 c8 fb 0b 4c)");

TEST(Stun, Rfc5769Request) {
  auto m = rtc::stun::parse(request);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->cls, rtc::stun::Class::request);
  EXPECT_EQ(m->username(), "evtj:h6vY");
  // priority and ice_controlled read the PRIORITY and ICE-CONTROLLED attributes as 32- and 64-bit
  // big-endian values.
  EXPECT_EQ(m->priority(), 0x6e0001ffu);
  EXPECT_EQ(m->ice_controlled(), 0x932ff9b151263b36u);
  EXPECT_TRUE(rtc::stun::check_fingerprint(request, *m));
  EXPECT_TRUE(rtc::stun::check_integrity(request, *m, password));
  // A wrong key must fail even though the message parsed.
  EXPECT_FALSE(rtc::stun::check_integrity(request, *m, "wrong"));
}

TEST(Stun, Rfc5769Responses) {
  struct Case {
    const std::vector<std::uint8_t>& bytes;
    const char* address;
  };
  for (const Case& c : {Case{response_v4, "192.0.2.1:32853"},
                        Case{response_v6, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"}}) {
    auto m = rtc::stun::parse(c.bytes);
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->cls, rtc::stun::Class::success);
    EXPECT_TRUE(rtc::stun::check_fingerprint(c.bytes, *m));
    EXPECT_TRUE(rtc::stun::check_integrity(c.bytes, *m, password));
    ASSERT_TRUE(m->xor_mapped_address());
    // The address comes out un-XORed (with the magic cookie, and for IPv6 the transaction id as
    // well), with the IPv6 form bracketed.
    EXPECT_EQ(m->xor_mapped_address()->to_string(), c.address);
  }
}

TEST(Stun, CorruptionIsDetected) {
  auto bytes = request;
  bytes[30] ^= 1;  // inside SOFTWARE
  auto m = rtc::stun::parse(bytes);
  // Byte 30 lies 6 bytes into the SOFTWARE value, after the 20-byte header and 4-byte attribute
  // header, so no length changes and parse succeeds, yet both checks catch it.
  ASSERT_TRUE(m);
  EXPECT_FALSE(rtc::stun::check_fingerprint(bytes, *m));
  EXPECT_FALSE(rtc::stun::check_integrity(bytes, *m, password));
}

TEST(Stun, BuiltMessagesVerify) {
  // The sample pads SOFTWARE with blanks where the builder pads with zeros, so compare what
  // matters: the result parses, carries the address, and its integrity and fingerprint hold.
  auto parsed = rtc::stun::parse(response_v6);
  ASSERT_TRUE(parsed);
  auto built =
      rtc::stun::Builder(rtc::stun::Method::binding, rtc::stun::Class::success, parsed->transaction)
          .add_string(rtc::stun::attr::software, "test vector")
          .add_xor_address(*parsed->xor_mapped_address())
          .finish(password);
  // Sizes match because the 11-byte SOFTWARE value pads to 12 either way; bytes 36 to 60 are the
  // 24-byte XOR-MAPPED-ADDRESS attribute, after the 20-byte header and 16 bytes of SOFTWARE.
  ASSERT_EQ(built.size(), response_v6.size());
  // XOR-MAPPED-ADDRESS encodes to the sample's own bytes.
  EXPECT_TRUE(std::equal(built.begin() + 36, built.begin() + 60, response_v6.begin() + 36));
  auto again = rtc::stun::parse(built);
  ASSERT_TRUE(again);
  EXPECT_TRUE(rtc::stun::check_integrity(built, *again, password));
  EXPECT_TRUE(rtc::stun::check_fingerprint(built, *again));
  EXPECT_EQ(again->xor_mapped_address(), parsed->xor_mapped_address());
}

TEST(Stun, MalformedInputIsRefused) {
  // Cuts at 0 and 19 leave no full 20-byte header, 21 leaves one byte of the declared body, and
  // size minus one cuts the last attribute.
  for (auto cut : {std::size_t{0}, std::size_t{19}, std::size_t{21}, request.size() - 1}) {
    std::vector<std::uint8_t> shortened(request.begin(), request.begin() + cut);
    EXPECT_FALSE(rtc::stun::parse(shortened)) << cut;
  }
  auto overrun = request;
  overrun[22] = 0xff;  // SOFTWARE length past the end
  EXPECT_FALSE(rtc::stun::parse(overrun));
  auto cookie = request;
  // Bytes 4 to 7 hold the magic cookie; zeroing one of them makes parse refuse the message.
  cookie[5] = 0;
  EXPECT_FALSE(rtc::stun::parse(cookie));
}

}  // namespace
