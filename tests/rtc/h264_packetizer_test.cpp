/*
 * Tests Annex B splitting and the H.264 RTP packetizer. Helpers build NAL units whose body bytes
 * are never zero and join them with 3- or 4-byte start codes. packetize feeds an access unit
 * through begin, then calls next until it returns nothing, copying each payload and its marker
 * bit. Splitting is also checked against a byte-by-byte reference over random streams. The
 * packetizer tests cover single NAL units, FU-A fragments, STAP-A aggregates and writing into
 * caller buffers.
 */
#include "rtc/h264_packetizer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<std::byte>;

Bytes nal(std::uint8_t header, std::size_t size) {
  Bytes unit(size);
  unit[0] = std::byte{header};
  // OR-ing with 1 makes every byte after the header nonzero, so no 00 00 01 can form inside a unit
  // and splitting returns the units unchanged.
  for (std::size_t i = 1; i < size; ++i) unit[i] = std::byte(static_cast<std::uint8_t>(i * 31 + 7) | 1);
  return unit;
}

// Joins NAL units with start codes of the given lengths (3 or 4).
Bytes annex_b(const std::vector<Bytes>& units, std::vector<int> start_codes = {}) {
  Bytes out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    // Missing entries default to 4-byte start codes; a length of 3 writes 00 00 01 and a length of
    // 4 writes 00 00 00 01.
    const int length = i < start_codes.size() ? start_codes[i] : 4;
    for (int z = 0; z < length - 1; ++z) out.push_back(std::byte{0});
    out.push_back(std::byte{1});
    out.insert(out.end(), units[i].begin(), units[i].end());
  }
  return out;
}

struct Packet {
  Bytes payload;
  bool marker;
};

// begin must succeed before next yields payloads, and each payload is copied into owned Bytes
// before the following call.
std::vector<Packet> packetize(rtc::h264::Packetizer& packetizer, const Bytes& access_unit) {
  std::vector<Packet> packets;
  EXPECT_TRUE(packetizer.begin(access_unit));
  while (auto payload = packetizer.next())
    packets.push_back({Bytes(payload->bytes.begin(), payload->bytes.end()), payload->marker});
  return packets;
}

// bytes.at throws on an out-of-range index, so a short payload fails the test instead of being
// read past.
std::uint8_t at(const Bytes& bytes, std::size_t i) { return static_cast<std::uint8_t>(bytes.at(i)); }

TEST(AnnexB, SplitsOnThreeAndFourByteStartCodes) {
  const Bytes a = nal(0x67, 5), b = nal(0x68, 3), c = nal(0x65, 9);
  Bytes stream = {std::byte{0xaa}, std::byte{0xbb}};  // bytes before the first start code
  const Bytes body = annex_b({a, b, c}, {3, 4, 3});
  stream.insert(stream.end(), body.begin(), body.end());
  // Trailing zeros after the last unit are stripped rather than kept as part of it.
  stream.push_back(std::byte{0});  // trailing zero bytes
  stream.push_back(std::byte{0});
  std::vector<std::span<const std::byte>> units;
  rtc::h264::split_annex_b(stream, units);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(Bytes(units[0].begin(), units[0].end()), a);
  EXPECT_EQ(Bytes(units[1].begin(), units[1].end()), b);
  EXPECT_EQ(Bytes(units[2].begin(), units[2].end()), c);

  // Back-to-back start codes give no empty unit.
  const Bytes doubled = {std::byte{0}, std::byte{0}, std::byte{1}, std::byte{0}, std::byte{0},
                         std::byte{0}, std::byte{1}, std::byte{0x41}, std::byte{0x9a}};
  // The vector is reused, and its size must come out as 1. In 00 00 01 00 00 00 01 41 9a, the only
  // byte between the codes is a zero, which stripping removes and drops, leaving only 41 9a.
  rtc::h264::split_annex_b(doubled, units);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].size(), 2u);
}

// Streams dense in zeros and ones, so start codes overlap, touch the ends and hide in runs of
// zeros: the split must be the one a plain byte-by-byte reading gives.
TEST(AnnexB, SplitsDenseStreamsLikeAByteByByteReading) {
  // The reference finds each 00 00 01, takes the bytes up to the next one, strips trailing zeros
  // and drops units left empty; bytes before the first code belong to no unit.
  auto reference = [](const Bytes& s) {
    std::vector<Bytes> units;
    auto code_at = [&](std::size_t i) {
      return i + 2 < s.size() && s[i] == std::byte{0} && s[i + 1] == std::byte{0} &&
             s[i + 2] == std::byte{1};
    };
    std::size_t i = 0;
    while (i < s.size() && !code_at(i)) ++i;
    while (i < s.size()) {
      const std::size_t begin = i + 3;
      std::size_t next = begin;
      while (next < s.size() && !code_at(next)) ++next;
      std::size_t end = next;
      while (end > begin && s[end - 1] == std::byte{0}) --end;
      if (end > begin) units.emplace_back(s.begin() + begin, s.begin() + end);
      i = next;
    }
    return units;
  };
  std::uint32_t seed = 12345;
  std::vector<std::span<const std::byte>> units;
  for (int round = 0; round < 2000; ++round) {
    // Lengths cycle through 0..39, so empty and very short streams are covered.
    Bytes stream(round % 40);
    for (auto& b : stream) {
      // A linear congruential generator with a fixed seed draws the same streams on every run.
      // Bits from 16 up pick from choices, where zero is three times and one twice as likely as
      // each other value.
      seed = seed * 1103515245u + 12345u;
      const std::uint8_t choices[] = {0, 0, 0, 1, 1, 2, 0x65, 0xff};
      b = std::byte{choices[(seed >> 16) % 8]};
    }
    rtc::h264::split_annex_b(stream, units);
    std::vector<Bytes> got;
    for (auto unit : units) got.emplace_back(unit.begin(), unit.end());
    ASSERT_EQ(got, reference(stream)) << "round " << round;
  }
}

TEST(Packetizer, RefusesAccessUnitsWithoutNalUnits) {
  rtc::h264::Packetizer packetizer(1200);
  // Four inputs with no nonempty unit: an empty stream, no start code, a start code with nothing
  // after it, and a 4-byte code followed only by a zero that stripping removes.
  for (const Bytes& input : {Bytes{}, Bytes{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}},
                             Bytes{std::byte{0}, std::byte{0}, std::byte{1}},
                             Bytes{std::byte{0}, std::byte{0}, std::byte{0}, std::byte{1}, std::byte{0}}}) {
    EXPECT_FALSE(packetizer.begin(input));
    // After a refused begin, next has nothing to give.
    EXPECT_FALSE(packetizer.next());
  }
}

TEST(Packetizer, NalUnitOfExactlyThePayloadSizeGoesAlone) {
  rtc::h264::Packetizer packetizer(100);
  // A 100-byte unit under a 100-byte payload limit goes out as a single NAL unit packet, marked as
  // the last of the access unit.
  const Bytes unit = nal(0x65, 100);
  const auto packets = packetize(packetizer, annex_b({unit}));
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].payload, unit);
  EXPECT_TRUE(packets[0].marker);
}

TEST(Packetizer, OneByteMoreIsCutIntoFuA) {
  // Sizes around the boundaries: 101 is one byte over the limit, and 197, 198 and 199 straddle the
  // point where two 98-byte fragments stop being enough.
  for (const std::size_t size : {101u, 197u, 198u, 199u, 1000u}) {
    rtc::h264::Packetizer packetizer(100);
    const Bytes unit = nal(0x65, size);  // NRI 3, IDR
    const auto packets = packetize(packetizer, annex_b({unit}, {3}));
    ASSERT_GE(packets.size(), 2u) << size;
    // The unit's header byte is not sent as such; its NRI and type travel in the FU indicator and
    // FU header, so rebuilding starts from it.
    Bytes rebuilt = {unit[0]};
    for (std::size_t i = 0; i < packets.size(); ++i) {
      const auto& p = packets[i].payload;
      ASSERT_LE(p.size(), 100u);
      ASSERT_GT(p.size(), 2u);
      EXPECT_EQ(at(p, 0), 0x60 | 28) << size;  // F=0, NRI of the unit, FU-A
      const bool start = i == 0, end = i + 1 == packets.size();
      // The start bit 0x80 is set only on the first fragment, the end bit 0x40 only on the last,
      // and the unit's type 5 sits in the low bits.
      EXPECT_EQ(at(p, 1), (start ? 0x80 : 0) | (end ? 0x40 : 0) | 5) << size << " " << i;
      EXPECT_EQ(packets[i].marker, end);
      rebuilt.insert(rebuilt.end(), p.begin() + 2, p.end());
    }
    EXPECT_EQ(rebuilt, unit) << size;
    // Each fragment carries 100 − 2 = 98 bytes of the unit without its header byte, so the count
    // is ceil((size − 1) / 98); for 1000 that is ceil(999 / 98) = 11.
    EXPECT_EQ(packets.size(), (size - 1 + 97) / 98) << size;  // 98 bytes of unit per fragment
  }
}

TEST(Packetizer, AggregatesParameterSetsInStapA) {
  rtc::h264::Packetizer packetizer(1200);
  // 0x09, 0x67 and 0x28 are an access unit delimiter, an SPS and a PPS, with NRI 0, 3 and 1; the
  // 3000-byte IDR slice must be fragmented.
  const Bytes aud = nal(0x09, 2), sps = nal(0x67, 14), pps = nal(0x28, 4), idr = nal(0x65, 3000);
  const auto packets = packetize(packetizer, annex_b({aud, sps, pps, idr}, {4, 3, 4, 3}));
  // One STAP-A holds the first three units; the 2999 IDR bytes after its header then need 3 FU-A
  // packets at 1198 bytes each.
  ASSERT_EQ(packets.size(), 1u + 3u);
  const Bytes& stap = packets[0].payload;
  EXPECT_EQ(at(stap, 0), 0x60 | 24);  // highest NRI of the aggregated units
  // One STAP-A header byte, then each unit prefixed with its 2-byte length: 1 + 4 + 16 + 6 = 27
  // bytes.
  ASSERT_EQ(stap.size(), 1 + 2 + aud.size() + 2 + sps.size() + 2 + pps.size());
  std::size_t offset = 1;
  for (const Bytes* unit : {&aud, &sps, &pps}) {
    // Each length is a big-endian 16-bit value.
    EXPECT_EQ(at(stap, offset) << 8 | at(stap, offset + 1), unit->size());
    EXPECT_EQ(Bytes(stap.begin() + offset + 2, stap.begin() + offset + 2 + unit->size()), *unit);
    offset += 2 + unit->size();
  }
  for (std::size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(packets[i].marker, i == 3);
  // The first fragment after the aggregate carries the start bit and IDR type 5.
  EXPECT_EQ(at(packets[1].payload, 1), 0x80 | 5);
}

TEST(Packetizer, ParameterSetsThatDoNotFitTogetherGoAlone) {
  rtc::h264::Packetizer packetizer(20);
  const Bytes sps = nal(0x67, 10), pps = nal(0x68, 8), slice = nal(0x41, 6);
  // 1 + 2 + 10 + 2 + 8 = 23 > 20: no aggregate.
  const auto packets = packetize(packetizer, annex_b({sps, pps, slice}));
  // Each unit fits the 20-byte limit alone, so all three go out as single NAL unit packets in
  // order, and only the last gets the marker.
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0].payload, sps);
  EXPECT_EQ(packets[1].payload, pps);
  EXPECT_EQ(packets[2].payload, slice);
  EXPECT_FALSE(packets[0].marker);
  EXPECT_FALSE(packets[1].marker);
  EXPECT_TRUE(packets[2].marker);

  // Slices are never aggregated, however small.
  const auto slices = packetize(packetizer, annex_b({slice, slice}));
  ASSERT_EQ(slices.size(), 2u);
  EXPECT_EQ(slices[0].payload, slice);
}

TEST(Packetizer, WritingIntoCallerBuffersGivesTheSameBytes) {
  // One packetizer produces the reference payloads through next; the other writes the same access
  // unit through next_into.
  rtc::h264::Packetizer viewed(300), written(300);
  const Bytes access_unit = annex_b({nal(0x67, 12), nal(0x68, 4), nal(0x65, 1000), nal(0x01, 50)});
  const auto expected = packetize(viewed, access_unit);
  ASSERT_TRUE(written.begin(access_unit));
  // small holds 299 bytes, one less than the 300-byte limit; buffer offers exactly 300 bytes after
  // a 12-byte offset.
  Bytes small(299), buffer(300 + 12);
  // A buffer that is too small is refused without consuming anything, so the calls that follow
  // still produce the first payload.
  EXPECT_FALSE(written.next_into(small));  // too small: refused, no progress
  for (const auto& packet : expected) {
    auto payload = written.next_into(std::span(buffer).subspan(12));
    ASSERT_TRUE(payload);
    // The payload must be written in place at the start of the given span.
    EXPECT_EQ(payload->bytes.data(), buffer.data() + 12);
    EXPECT_EQ(Bytes(payload->bytes.begin(), payload->bytes.end()), packet.payload);
    EXPECT_EQ(payload->marker, packet.marker);
  }
  // After the last payload, next_into has nothing more to give.
  EXPECT_FALSE(written.next_into(std::span(buffer).subspan(12)));
}

}  // namespace
