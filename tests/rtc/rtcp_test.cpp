/*
 * Tests the RTCP parser and sender-report writer against hand-built byte vectors. It covers
 * compound packets with unknown types skipped, reduced-size and padded packets, malformed input
 * that must be refused, written sender reports read back through parse, and the check that tells
 * RTCP from RTP. Vectors are built with bytes() and stitched into compound packets with join();
 * parse yields a vector of variants, one per understood packet, in input order.
 */
#include "rtc/rtcp.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<std::byte>;

// Each int is narrowed to one byte, so values must stay within 0 to 255; character literals such
// as 'a' go in as their codes.
Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

// Concatenates the parts in order, which is how the compound packets below are formed from single
// RTCP packets.
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// RFC 3550 6.4.2: one report block.
const Bytes receiver_report = bytes({
    0x81, 201, 0, 7,           // V=2 RC=1 RR, length 7
    0xaa, 0xbb, 0xcc, 0xdd,    // sender SSRC
    0x01, 0x02, 0x03, 0x04,    // reportee SSRC
    0x40, 0xff, 0xff, 0xfe,    // fraction 1/4, cumulative lost -2
    0x00, 0x01, 0xff, 0xff,    // extended highest sequence
    0x00, 0x00, 0x00, 0x10,    // jitter
    0x11, 0x22, 0x33, 0x44,    // LSR
    0x00, 0x01, 0x00, 0x00});  // DLSR: one second
// RFC 3550 6.5: SDES with one CNAME chunk "ab".
const Bytes sdes = bytes({0x81, 202, 0, 3, 0xaa, 0xbb, 0xcc, 0xdd, 1, 2, 'a', 'b', 0, 0, 0, 0});
// RFC 4585 6.2.1: generic NACK, PID 65534 with BLP bits 0 and 2.
const Bytes nack = bytes({0x81, 205, 0, 3, 0xaa, 0xbb, 0xcc, 0xdd, 1, 2, 3, 4, 0xff, 0xfe, 0x00, 0x05});
// RFC 4585 6.3.1: PLI.
const Bytes pli = bytes({0x81, 206, 0, 2, 0xaa, 0xbb, 0xcc, 0xdd, 1, 2, 3, 4});
// RFC 5104 4.3.1: FIR with two entries; media SSRC is zero.
const Bytes fir = bytes({0x84, 206, 0, 6, 0xaa, 0xbb, 0xcc, 0xdd, 0, 0, 0, 0,
                         1, 2, 3, 4, 7, 0, 0, 0, 5, 6, 7, 8, 200, 0, 0, 0});
// Types we skip: REMB (PSFB 15), transport-cc (RTPFB 15), BYE, XR.
const Bytes remb = bytes({0x8f, 206, 0, 5, 0xaa, 0xbb, 0xcc, 0xdd, 0, 0, 0, 0,
                          'R', 'E', 'M', 'B', 0x01, 0x0a, 0xbc, 0xde, 1, 2, 3, 4});
const Bytes transport_cc = bytes({0x8f, 205, 0, 5, 0xaa, 0xbb, 0xcc, 0xdd, 1, 2, 3, 4,
                                  0, 1, 0, 1, 0, 0, 1, 0, 0x20, 1, 0x04, 0});
const Bytes bye = bytes({0x81, 203, 0, 1, 0xaa, 0xbb, 0xcc, 0xdd});
const Bytes xr = bytes({0x80, 207, 0, 4, 0xaa, 0xbb, 0xcc, 0xdd, 4, 0, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8});

// Nine packets go in and four come out (report, NACK, PLI, FIR, in input order); SDES, REMB,
// transport-cc, XR and BYE add no entry but must not stop the parse.
TEST(Rtcp, ParsesCompoundPacketsAndSkipsUnknownTypes) {
  const auto parsed = rtc::rtcp::parse(join({receiver_report, sdes, remb, nack, transport_cc, pli,
                                             fir, xr, bye}));
  ASSERT_TRUE(parsed) << parsed.error().message;
  ASSERT_EQ(parsed->size(), 4u);

  const auto& report = std::get<rtc::rtcp::ReceiverReport>((*parsed)[0]);
  EXPECT_EQ(report.sender_ssrc, 0xaabbccddu);
  EXPECT_FALSE(report.from_sender_report);
  ASSERT_EQ(report.blocks.size(), 1u);
  // Cumulative lost is a 24-bit signed field: 0xfffffe sign-extends to -2. The fraction byte 0x40
  // is 64/256, a quarter.
  EXPECT_EQ(report.blocks[0], (rtc::rtcp::ReportBlock{0x01020304, 0x40, -2, 0x0001ffff, 0x10,
                                                      0x11223344, 0x00010000}));

  const auto& n = std::get<rtc::rtcp::Nack>((*parsed)[1]);
  EXPECT_EQ(n.sender_ssrc, 0xaabbccddu);
  EXPECT_EQ(n.media_ssrc, 0x01020304u);
  // BLP bit n names PID+n+1, so 0x0005 adds 65534+1 = 65535 and 65534+3, which wraps modulo 65536
  // to 1.
  EXPECT_EQ(n.sequences, (std::vector<std::uint16_t>{65534, 65535, 1}));

  const auto& p = std::get<rtc::rtcp::PictureLossIndication>((*parsed)[2]);
  EXPECT_EQ(p.media_ssrc, 0x01020304u);

  const auto& f = std::get<rtc::rtcp::FullIntraRequest>((*parsed)[3]);
  ASSERT_EQ(f.entries.size(), 2u);
  EXPECT_EQ(f.entries[0].ssrc, 0x01020304u);
  // Each FIR entry's command sequence number is the first byte of its second word: 7 from
  // {7,0,0,0} and 200 from {200,0,0,0}.
  EXPECT_EQ(f.entries[0].sequence, 7);
  EXPECT_EQ(f.entries[1].ssrc, 0x05060708u);
  EXPECT_EQ(f.entries[1].sequence, 200);
}

TEST(Rtcp, ParsesReducedSizeAndPaddedPackets) {
  // Reduced-size packets: each feedback packet parses alone, with no leading report.
  for (const Bytes* alone : {&nack, &pli, &fir}) {
    const auto parsed = rtc::rtcp::parse(*alone);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->size(), 1u);
  }
  // A PLI padded by four bytes (P bit, length 3, last byte = 4).
  const auto padded = rtc::rtcp::parse(bytes({0xa1, 206, 0, 3, 0xaa, 0xbb, 0xcc, 0xdd, 1, 2, 3, 4,
                                              0, 0, 0, 4}));
  // Length 3 makes the packet 16 bytes; the final byte 4 strips four bytes of padding, leaving the
  // 12-byte PLI.
  ASSERT_TRUE(padded) << padded.error().message;
  EXPECT_EQ(std::get<rtc::rtcp::PictureLossIndication>((*padded)[0]).media_ssrc, 0x01020304u);
  // A peer's sender report with one block.
  Bytes sr = bytes({0x81, 200, 0, 12, 0xaa, 0xbb, 0xcc, 0xdd, 1, 2, 3, 4, 5, 6, 7, 8,
                    0, 0, 0, 9, 0, 0, 0, 10, 0, 0, 0, 11});
  // Skipping the first 8 bytes drops the receiver report's header and sender SSRC, appending only
  // its 24-byte block: 28 + 24 = 52 bytes, matching length 12 ((12+1)*4).
  sr.insert(sr.end(), receiver_report.begin() + 8, receiver_report.end());
  const auto from_sr = rtc::rtcp::parse(sr);
  ASSERT_TRUE(from_sr) << from_sr.error().message;
  const auto& report = std::get<rtc::rtcp::ReceiverReport>((*from_sr)[0]);
  // Blocks from a sender report come back as a ReceiverReport with this flag set, so both report
  // types share one alternative.
  EXPECT_TRUE(report.from_sender_report);
  ASSERT_EQ(report.blocks.size(), 1u);
  EXPECT_EQ(report.blocks[0].last_sr, 0x11223344u);
}

TEST(Rtcp, RefusesMalformedPackets) {
  const std::vector<Bytes> bad = {
      {},
      bytes({0x81, 201, 0}),                                     // header cut
      bytes({0x41, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2}),          // version 1
      bytes({0x81, 206, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2}),          // length past the end
      join({pli, bytes({0x81})}),                                // trailing partial header
      bytes({0x82, 201, 0, 7, 0xaa, 0xbb, 0xcc, 0xdd, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0,
             0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),               // two blocks announced, one there
      bytes({0x81, 200, 0, 1, 0, 0, 0, 1}),                      // sender report cut
      bytes({0x81, 206, 0, 1, 0, 0, 0, 1}),                      // feedback without media SSRC
      bytes({0x84, 206, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4}),  // FIR entry cut
      bytes({0xa1, 205, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 1, 0, 2}),  // padding cuts NACK entry
      bytes({0xa1, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0}),          // padding count 0
      bytes({0xa1, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 12}),         // padding past the body
  };
  // Any one defect fails the whole parse instead of being skipped; the packet size in the message
  // tells which case failed.
  for (const auto& packet : bad) EXPECT_FALSE(rtc::rtcp::parse(packet)) << packet.size();
}

TEST(Rtcp, WritesSenderReportWithCname) {
  // Fields map in order to the expected bytes: SSRC, 64-bit NTP time, RTP timestamp, packet count
  // 5, octet count 6. The report has no blocks (0x80, length 6, 28 bytes) and an SDES follows it.
  const rtc::rtcp::SenderInfo info{0x01020304, 0x1112131415161718ull, 0x21222324, 5, 6};
  const auto packet = rtc::rtcp::sender_report(info, "ab");
  EXPECT_EQ(packet, join({bytes({0x80, 200, 0, 6, 1, 2, 3, 4, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16,
                                 0x17, 0x18, 0x21, 0x22, 0x23, 0x24, 0, 0, 0, 5, 0, 0, 0, 6}),
                          bytes({0x81, 202, 0, 3, 1, 2, 3, 4, 1, 2, 'a', 'b', 0, 0, 0, 0})}));

  // CNAME lengths around the 32-bit boundary keep at least one terminating zero.
  for (const std::string& cname :
       std::vector<std::string>{"", "a", "abc", "abcdef", std::string(300, 'x')}) {
    // The chunk is SSRC, type, length and text, padded with zeros to a word: "" takes 6 bytes and
    // pads to 8, while "abcdef" fills 12 exactly and so needs four more zero bytes.
    const auto out = rtc::rtcp::sender_report(info, cname);
    ASSERT_EQ(out.size() % 4, 0u);
    EXPECT_EQ(out.size(), rtc::rtcp::sender_report_size(cname));
    EXPECT_EQ(out.back(), std::byte{0});
    const auto parsed = rtc::rtcp::parse(out);
    ASSERT_TRUE(parsed) << parsed.error().message;
    ASSERT_EQ(parsed->size(), 1u);
    EXPECT_TRUE(std::get<rtc::rtcp::ReceiverReport>((*parsed)[0]).from_sender_report);
  }
  Bytes small(rtc::rtcp::sender_report_size("ab") - 1);
  // A buffer one byte short of sender_report_size makes the writer return 0.
  EXPECT_EQ(rtc::rtcp::write_sender_report(info, "ab", small), 0u);
}

// 0xec is the marker bit plus payload type 108 and 0x6c is 108 alone, both outside the RTCP types.
// The two-byte packet is refused even though its type byte is 200.
TEST(Rtcp, TellsRtcpFromRtp) {
  EXPECT_TRUE(rtc::rtcp::looks_like_rtcp(pli));
  EXPECT_TRUE(rtc::rtcp::looks_like_rtcp(receiver_report));
  EXPECT_FALSE(rtc::rtcp::looks_like_rtcp(bytes({0x80, 0xec, 0, 1})));  // PT 108 with marker
  EXPECT_FALSE(rtc::rtcp::looks_like_rtcp(bytes({0x80, 0x6c, 0, 1})));
  EXPECT_FALSE(rtc::rtcp::looks_like_rtcp(bytes({0x80, 200})));
}

}  // namespace
