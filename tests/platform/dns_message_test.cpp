/*
 * Builds DNS wire messages byte by byte, compression pointers included, and feeds them to
 * mdns::parse_dns_message and mdns::build_query. The helpers append big-endian fields to one
 * buffer, so an offset taken with out.size() before a name is written is the target later pointers
 * use. The tests check that a typical mDNS announcement decodes to the right names, port, texts
 * and addresses, and that truncations, pointer loops, forward pointers, overlong names and
 * inconsistent record lengths are refused. They also check that unknown record types are skipped
 * and that a built query parses back.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/mdns/dns_message.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends value in network byte order, high byte first.
void u16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// Writes a name without compression: each label as a length byte and its text, then a zero byte;
// label sizes are written as given, with no limit check.
void name(Bytes& out, std::initializer_list<std::string> labels) {
  for (const auto& label : labels) {
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
}

// A compression pointer has its top two bits set and holds the offset from the message start in
// its low 14 bits.
void pointer(Bytes& out, std::uint16_t offset) { u16(out, 0xC000 | offset); }

// The 12-byte DNS header: ID 0, then flags (0x8400 marks an authoritative response), then the
// question, answer, authority and additional counts.
Bytes header(std::uint16_t answers, std::uint16_t flags = 0x8400, std::uint16_t questions = 0) {
  Bytes out;
  u16(out, 0);
  u16(out, flags);
  u16(out, questions);
  u16(out, answers);
  u16(out, 0);
  u16(out, 0);
  return out;
}

// The fixed 10 bytes after a record's name: type, class, TTL as two halves, and data length. The
// length is written as given, so it can disagree with the data that follows.
void record_head(Bytes& out, std::uint16_t type, std::uint16_t length, std::uint32_t ttl = 120) {
  u16(out, type);
  u16(out, 0x8001);  // IN with the cache-flush bit
  u16(out, static_cast<std::uint16_t>(ttl >> 16));
  u16(out, static_cast<std::uint16_t>(ttl));
  u16(out, length);
}

// A typical announcement: PTR, SRV, TXT, A and AAAA, with compressed names.
Bytes announcement() {
  // type_at is 12, right after the header; the service name takes 25 bytes (13 + 5 + 6 + 1), so
  // its "local" label sits at 12 + 13 + 5 = 30.
  Bytes out = header(5);
  const std::uint16_t type_at = static_cast<std::uint16_t>(out.size());
  name(out, {"_tolvex-cast", "_tcp", "local"});
  record_head(out, mdns::kTypePtr, 10);
  // PTR data starts at 47, after the 10-byte record head: length 7, "Den Two", then a pointer to
  // the service name, which makes the 10 bytes declared.
  const std::uint16_t instance_at = static_cast<std::uint16_t>(out.size());
  out.push_back(7);
  for (char c : std::string("Den Two")) out.push_back(static_cast<std::uint8_t>(c));
  pointer(out, type_at);
  pointer(out, instance_at);
  // After the SRV name pointer, out holds 59 bytes; the target label lands past the 10-byte record
  // head and the 6 bytes of priority, weight and port, at 75.
  const std::uint16_t host_label_at = static_cast<std::uint16_t>(out.size() + 10 + 6);
  // Data length 13: 6 fixed bytes, the 5-byte label "recv" and a 2-byte pointer to "local".
  record_head(out, mdns::kTypeSrv, 6 + 5 + 2);
  u16(out, 0);
  u16(out, 0);
  u16(out, 8443);
  out.push_back(4);
  for (char c : std::string("recv")) out.push_back(static_cast<std::uint8_t>(c));
  pointer(out, static_cast<std::uint16_t>(type_at + 13 + 5));  // "local."
  pointer(out, instance_at);
  record_head(out, mdns::kTypeTxt, 6);
  // One "v=1" string, then two zero-length strings, which the parser keeps as empty texts.
  out.insert(out.end(), {3, 'v', '=', '1', 0, 0});
  pointer(out, host_label_at);
  record_head(out, mdns::kTypeA, 4);
  out.insert(out.end(), {10, 1, 2, 3});
  pointer(out, host_label_at);
  record_head(out, mdns::kTypeAaaa, 16);
  for (int i = 0; i < 15; ++i) out.push_back(0);
  out.push_back(1);
  return out;
}

TEST(DnsMessage, ReadsAnAnnouncement) {
  const Bytes bytes = announcement();
  auto message = mdns::parse_dns_message(bytes);
  ASSERT_TRUE(message) << message.error().message;
  EXPECT_TRUE(message->is_response());
  ASSERT_EQ(message->records.size(), 5u);
  const auto& ptr = message->records[0];
  EXPECT_EQ(ptr.name, "_tolvex-cast._tcp.local.");
  EXPECT_EQ(ptr.target, "Den Two._tolvex-cast._tcp.local.");
  // The class was written as 0x8001; with the cache-flush bit stripped it reads as IN (1).
  EXPECT_EQ(ptr.klass, 1);
  const auto& srv = message->records[1];
  EXPECT_EQ(srv.name, "Den Two._tolvex-cast._tcp.local.");
  EXPECT_EQ(srv.port, 8443);
  EXPECT_EQ(srv.target, "recv.local.");
  EXPECT_EQ(message->records[2].texts, (std::vector<std::string>{"v=1", "", ""}));
  EXPECT_EQ(message->records[3].name, "recv.local.");
  EXPECT_EQ(message->records[3].address->to_string(), "10.1.2.3");
  EXPECT_EQ(message->records[4].address->to_string(), "::1");
}

TEST(DnsMessage, RefusesEveryCutOfAnAnnouncement) {
  const Bytes bytes = announcement();
  // Every prefix, from zero bytes up to one short of the whole, must fail, even cuts between
  // records, since the header still promises five answers.
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    EXPECT_FALSE(mdns::parse_dns_message(std::span(bytes.data(), length))) << length;
  }
}

TEST(DnsMessage, RefusesPointerLoopsAndForwardPointers) {
  Bytes self = header(1);
  // The name at offset 12 is a pointer to 12, itself.
  pointer(self, 12);  // points at itself
  record_head(self, mdns::kTypeA, 4);
  self.insert(self.end(), {1, 2, 3, 4});
  EXPECT_FALSE(mdns::parse_dns_message(self));

  Bytes forward = header(1);
  // Points to 20, inside the record head after this name and ahead of the pointer itself.
  pointer(forward, 20);
  record_head(forward, mdns::kTypeA, 4);
  forward.insert(forward.end(), {1, 2, 3, 4});
  EXPECT_FALSE(mdns::parse_dns_message(forward));

  // Two names pointing at each other: only backward jumps are allowed, so this cannot loop.
  Bytes pair = header(2);
  // The name at 12 is label "a" followed by a pointer at 14 to 16, further on; the second name, at
  // 30, is "b" followed by a pointer back to 12.
  pair.push_back(1);
  pair.push_back('a');
  pointer(pair, 16);
  record_head(pair, mdns::kTypeA, 4);
  pair.insert(pair.end(), {1, 2, 3, 4});
  pair.push_back(1);
  pair.push_back('b');
  pointer(pair, 12);
  record_head(pair, mdns::kTypeA, 4);
  pair.insert(pair.end(), {1, 2, 3, 4});
  EXPECT_FALSE(mdns::parse_dns_message(pair));
}

TEST(DnsMessage, RefusesOverlongNamesAndBadLengths) {
  Bytes longest = header(1);
  // 4 labels of 63 bytes: 4 * 64 + 1 = 257 wire bytes.
  for (int i = 0; i < 4; ++i) {
    longest.push_back(63);
    longest.insert(longest.end(), 63, 'x');
  }
  longest.push_back(0);
  record_head(longest, mdns::kTypeA, 4);
  longest.insert(longest.end(), {1, 2, 3, 4});
  // DNS limits a name to 255 wire bytes, so four 63-byte labels are past it.
  EXPECT_EQ(mdns::parse_dns_message(longest).error().message, "DNS name too long");

  Bytes label_type = header(1);
  // 0x40 has top bits 01, so it is neither a plain label length nor a pointer.
  label_type.push_back(0x40);
  record_head(label_type, mdns::kTypeA, 4);
  EXPECT_FALSE(mdns::parse_dns_message(label_type));

  Bytes short_a = header(1);
  name(short_a, {"h", "local"});
  // A record data of 3 bytes, short of an IPv4 address, is refused.
  record_head(short_a, mdns::kTypeA, 3);
  short_a.insert(short_a.end(), {1, 2, 3});
  EXPECT_FALSE(mdns::parse_dns_message(short_a));

  // A PTR whose name runs past its own data.
  Bytes ptr = header(1);
  name(ptr, {"t", "local"});
  // The data length is 2, but the target name written after it takes 9 bytes.
  record_head(ptr, mdns::kTypePtr, 2);
  name(ptr, {"x", "local"});
  EXPECT_FALSE(mdns::parse_dns_message(ptr));

  Bytes txt = header(1);
  name(txt, {"t", "local"});
  record_head(txt, mdns::kTypeTxt, 2);
  // A string claims 5 bytes with only 1 left in the record.
  txt.insert(txt.end(), {5, 'a'});
  EXPECT_FALSE(mdns::parse_dns_message(txt));

  // Unknown types are skipped by their length.
  Bytes other = header(1);
  name(other, {"t", "local"});
  record_head(other, 99, 3);
  other.insert(other.end(), {1, 2, 3});
  EXPECT_TRUE(mdns::parse_dns_message(other));
}

TEST(DnsMessage, QueryRoundTrip) {
  const std::vector<std::pair<std::string, std::uint16_t>> questions{
      {"_tolvex-cast._tcp.local.", mdns::kTypePtr}, {"recv.local", mdns::kTypeA}};
  auto query = mdns::build_query(questions);
  ASSERT_TRUE(query);
  auto message = mdns::parse_dns_message(*query);
  ASSERT_TRUE(message);
  EXPECT_FALSE(message->is_response());
  ASSERT_EQ(message->questions.size(), 2u);
  EXPECT_EQ(message->questions[0].name, "_tolvex-cast._tcp.local.");
  EXPECT_EQ(message->questions[1].name, "recv.local.");
  EXPECT_EQ(message->questions[1].type, mdns::kTypeA);

  // The empty label between the dots makes the name unbuildable.
  const std::vector<std::pair<std::string, std::uint16_t>> bad{{"a..b", 1}};
  EXPECT_FALSE(mdns::build_query(bad));
  const std::vector<std::pair<std::string, std::uint16_t>> long_label{
      {std::string(64, 'x') + ".local.", 1}};
  EXPECT_FALSE(mdns::build_query(long_label));
}

}  // namespace
