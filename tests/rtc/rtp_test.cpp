/*
 * Exercises the NTP conversions and the RTP layer: header writing and parsing with the one-byte
 * abs-capture-time extension, RTX wrapping of a stored packet, and the bounded PacketHistory.
 * Header round trips feed write_header output straight into parse, and the RTX test parses
 * write_rtx output the same way, so writer and parser must agree on the layout. PacketHistory is
 * driven across wrapping sequence numbers, its count and byte limits, replacement of a number and
 * clear.
 */
#include "rtc/rtp.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "rtc/ntp.hpp"

namespace {

using Bytes = std::vector<std::byte>;

// Narrows each int to one byte so test vectors can be written as plain hex literals.
Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

TEST(NtpTime, FromSystemClock) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  // The NTP epoch lies 2208988800 seconds before the Unix epoch, held in the upper 32 bits; 1.5 s
  // adds one whole second plus a half fraction, 0x80000000.
  EXPECT_EQ(rtc::ntp::from_system(epoch), 2208988800ull << 32);
  EXPECT_EQ(rtc::ntp::from_system(epoch + milliseconds(1500)), (2208988801ull << 32) | 0x80000000u);
  const auto now = system_clock::time_point(sys_days(year{2026} / 12 / 17).time_since_epoch() +
                                            microseconds(123456789));
  const auto ntp = rtc::ntp::from_system(now);
  // The round trip is compared after truncating to microseconds, so only precision finer than a
  // microsecond may be lost.
  EXPECT_EQ(rtc::ntp::to_system(ntp), time_point_cast<microseconds>(now));
  // compact keeps the middle 32 bits, 16 bits of seconds and 16 of fraction, here 0x3344 and
  // 0x5566.
  EXPECT_EQ(rtc::ntp::compact(0x1122334455667788ull), 0x33445566u);
}

TEST(RtpHeader, WritesFixedHeaderAndAbsCaptureTime) {
  rtc::rtp::Header header{true, 108, 0x1234, 0x89abcdef, 0x01020304};
  Bytes out(64);
  // Without an extension the header is the fixed 12 bytes: 0x80 is version 2, and 0xec is the
  // marker bit 0x80 joined with payload type 108 (0x6c).
  ASSERT_EQ(rtc::rtp::write_header(header, out), 12u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 12),
            bytes({0x80, 0xec, 0x12, 0x34, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x02, 0x03, 0x04}));

  header.marker = false;
  header.abs_capture_time = 0xe1e2e3e4'f1f2f3f4ull;
  // Setting abs_capture_time adds 16 bytes: a 4-byte extension header (profile 0xbede, length 3
  // words) and one element made of an id/length byte, 8 data bytes and 3 zero pad bytes; 0x57 is
  // id 5 with length-minus-one 7, and the cleared marker turns 0xec into 0x6c.
  ASSERT_EQ(rtc::rtp::header_size(header), 28u);
  ASSERT_EQ(rtc::rtp::write_header(header, out), 28u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 28),
            bytes({0x90, 0x6c, 0x12, 0x34, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x02, 0x03, 0x04,
                   0xbe, 0xde, 0x00, 0x03, 0x57, 0xe1, 0xe2, 0xe3, 0xe4, 0xf1, 0xf2, 0xf3,
                   0xf4, 0x00, 0x00, 0x00}));

  Bytes small(27);
  // A buffer one byte short of header_size makes write_header return 0 rather than a partial size.
  EXPECT_EQ(rtc::rtp::write_header(header, small), 0u);
  header.abs_capture_time_id = 15;
  // Id 15 is reserved in the one-byte extension form, so write_header refuses with 0 even though
  // the buffer is large enough.
  EXPECT_EQ(rtc::rtp::write_header(header, out), 0u);
}

TEST(RtpHeader, ReadsWhatItWrites) {
  rtc::rtp::Header header{true, 108, 65535, 90000, 42, 0x0102030405060708ull, 3};
  Bytes packet(28);
  ASSERT_EQ(rtc::rtp::write_header(header, packet), 28u);
  // Two payload bytes are appended after the 28-byte header so parse has a non-empty payload to
  // report.
  packet.insert(packet.end(), {std::byte{0x7c}, std::byte{0x85}});
  // The second argument names the one-byte extension id that holds abs-capture-time; asking for 5
  // below finds nothing because the header was written with id 3.
  const auto parsed = rtc::rtp::parse(packet, 3);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_TRUE(parsed->marker);
  EXPECT_EQ(parsed->payload_type, 108);
  EXPECT_EQ(parsed->sequence, 65535);
  EXPECT_EQ(parsed->timestamp, 90000u);
  EXPECT_EQ(parsed->ssrc, 42u);
  EXPECT_EQ(parsed->abs_capture_time, 0x0102030405060708ull);
  EXPECT_EQ(parsed->header_size, 28u);
  EXPECT_EQ(parsed->payload.size(), 2u);
  EXPECT_FALSE(rtc::rtp::parse(packet, 5)->abs_capture_time);  // other id
}

TEST(RtpHeader, ReadsCsrcsPaddingAndOtherExtensions) {
  // One CSRC, a two-byte-form extension block (skipped), 2 payload bytes, 3 bytes of padding.
  const Bytes packet = bytes({0xb1, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 9, 9, 9, 9,
                              0x10, 0x00, 0x00, 0x01, 0x05, 0x02, 0xaa, 0xbb, 0x11, 0x22, 0, 0, 3});
  // 0xb1 sets version 2, padding, extension and one CSRC; header_size 24 is 12 fixed bytes, 4 of
  // CSRC, 4 of extension header and one 4-byte extension word, and the final count 3 includes
  // itself, leaving 0x11 0x22 as payload.
  const auto parsed = rtc::rtp::parse(packet);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_TRUE(parsed->padding);
  EXPECT_EQ(parsed->header_size, 24u);
  EXPECT_EQ(Bytes(parsed->payload.begin(), parsed->payload.end()), bytes({0x11, 0x22}));
  EXPECT_FALSE(parsed->abs_capture_time);
}

TEST(RtpHeader, RefusesBrokenPackets) {
  // The two unlabelled cases claim more extension data than is present: a length of 2 words with
  // only one word following, and an element 0x57 promising 8 data bytes inside a 4-byte block.
  const std::vector<Bytes> bad = {
      bytes({0x80, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0}),                    // short
      bytes({0x40, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}),                 // version 1
      bytes({0x82, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4}),     // CSRC list cut
      bytes({0x90, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xbe, 0xde}),     // extension header cut
      bytes({0x90, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xbe, 0xde, 0, 2, 0x10, 0, 0, 0}),
      bytes({0x90, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xbe, 0xde, 0, 1, 0x57, 0, 0, 0}),
      bytes({0xa0, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xaa, 0}),        // zero padding count
      bytes({0xa0, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xaa, 3}),        // padding past header
  };
  for (const auto& packet : bad) EXPECT_FALSE(rtc::rtp::parse(packet)) << packet.size();
}

TEST(Rtx, CarriesOriginalSequenceThenPayload) {
  rtc::rtp::Header header{true, 108, 0x0a0b, 3000, 0x11111111, 0x0102030405060708ull};
  Bytes original(28);
  ASSERT_EQ(rtc::rtp::write_header(header, original), 28u);
  original.insert(original.end(), {std::byte{0x65}, std::byte{0x88}, std::byte{0x84}});

  Bytes out(original.size() + 2);
  // write_rtx keeps marker, timestamp and the abs-capture-time extension, replaces payload type,
  // sequence and SSRC, and puts the original sequence number ahead of the payload, so the result
  // is exactly 2 bytes longer.
  const auto size = rtc::rtp::write_rtx(original, 109, 7, 0x22222222, out);
  ASSERT_TRUE(size) << size.error().message;
  ASSERT_EQ(*size, original.size() + 2);
  const auto rtx = rtc::rtp::parse(out);
  ASSERT_TRUE(rtx);
  EXPECT_TRUE(rtx->marker);
  EXPECT_EQ(rtx->payload_type, 109);
  EXPECT_EQ(rtx->sequence, 7);
  EXPECT_EQ(rtx->ssrc, 0x22222222u);
  EXPECT_EQ(rtx->timestamp, 3000u);
  EXPECT_EQ(rtx->abs_capture_time, 0x0102030405060708ull);
  EXPECT_EQ(Bytes(rtx->payload.begin(), rtx->payload.end()),
            bytes({0x0a, 0x0b, 0x65, 0x88, 0x84}));

  Bytes small(original.size() + 1);
  // An output one byte too small, or an input too short to be an RTP header, gives an error
  // instead of a size.
  EXPECT_FALSE(rtc::rtp::write_rtx(original, 109, 7, 1, small));
  EXPECT_FALSE(rtc::rtp::write_rtx(bytes({0x80, 0x60}), 109, 7, 1, out));

  // Padding of the original is not carried.
  const Bytes padded = bytes({0xa0, 0x6c, 0, 5, 0, 0, 0, 9, 0, 0, 0, 1, 0x41, 0, 2});
  // The input sets the padding bit (0xa0) and ends in count 2, so its payload is only 0x41; the
  // output clears that bit (0x80), takes type 109 (0x6d), sequence 8 and SSRC 2, keeps timestamp
  // 9, and writes old sequence 5 before 0x41.
  ASSERT_TRUE(rtc::rtp::write_rtx(padded, 109, 8, 2, out));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 15),
            bytes({0x80, 0x6d, 0, 8, 0, 0, 0, 9, 0, 0, 0, 2, 0, 5, 0x41}));
}

// Builds a zero-filled packet with the sequence number big-endian in its first two bytes, so each
// stored packet's content is distinct and can be checked after find.
Bytes packet_of(std::uint16_t sequence, std::size_t size) {
  Bytes out(size, std::byte{0});
  out[0] = static_cast<std::byte>(sequence >> 8);
  out[1] = static_cast<std::byte>(sequence);
  return out;
}

TEST(PacketHistory, BoundedByCountAndBytes) {
  // Holds at most 4 packets and 1000 bytes; the test expects store to evict the oldest entries
  // until both limits hold.
  rtc::rtp::PacketHistory history(4, 1000);
  // The uint16_t counter wraps from 65535 to 0, so six numbers across the wrap are stored and the
  // loop stops at 3.
  for (std::uint16_t seq = 65533; seq != 3; ++seq) history.store(seq, packet_of(seq, 100));
  // 65533, 65534, 65535, 0, 1, 2 stored: only the last four stay.
  EXPECT_EQ(history.size(), 4u);
  EXPECT_EQ(history.bytes(), 400u);
  EXPECT_FALSE(history.find(65533));
  EXPECT_FALSE(history.find(65534));
  for (std::uint16_t seq : {65535, 0, 1, 2}) {
    const auto found = history.find(seq);
    ASSERT_TRUE(found) << seq;
    EXPECT_EQ(Bytes(found->begin(), found->end()), packet_of(seq, 100));
  }

  history.store(3, packet_of(3, 700));  // 300 + 700 fits only after dropping the oldest
  EXPECT_EQ(history.bytes(), 1000u);
  EXPECT_FALSE(history.find(65535));
  // 900 more bytes force out 0, 1, 2 and 3 in turn, since even 700 + 900 exceeds 1000, leaving 4
  // alone.
  history.store(4, packet_of(4, 900));
  EXPECT_EQ(history.size(), 1u);
  EXPECT_TRUE(history.find(4));

  history.store(5, packet_of(5, 1001));  // larger than the whole budget: not stored
  EXPECT_FALSE(history.find(5));
  // A refused packet evicts nothing, so 4 survives.
  EXPECT_TRUE(history.find(4));

  history.store(4, packet_of(4, 10));  // same number again replaces
  EXPECT_EQ(history.size(), 1u);
  EXPECT_EQ(history.find(4)->size(), 10u);

  // Out-of-order numbers are still found.
  history.store(100, packet_of(100, 10));
  // 50 arrives after 100, so lookup cannot depend on arrival order; 4, 100 and 50 are now held.
  history.store(50, packet_of(50, 10));
  EXPECT_TRUE(history.find(100));
  EXPECT_TRUE(history.find(50));
  EXPECT_EQ(history.size(), 3u);

  // clear resets both the count and the byte total.
  history.clear();
  EXPECT_EQ(history.size(), 0u);
  EXPECT_EQ(history.bytes(), 0u);
  EXPECT_FALSE(history.find(100));
}

}  // namespace
