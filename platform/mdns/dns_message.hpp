#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net_address.hpp"
#include "src/error.hpp"

// DNS messages as mDNS carries them: a strict reader of outside bytes and a query writer.
namespace mdns {

enum RecordType : std::uint16_t {
  kTypeA = 1,
  kTypePtr = 12,
  kTypeTxt = 16,
  kTypeAaaa = 28,
  kTypeSrv = 33,
  kTypeAny = 255,
};

// Names longer than this (in wire bytes) are refused, as DNS itself refuses them.
inline constexpr std::size_t kMaxNameWireBytes = 255;
// Compression pointers followed for one name; each must point backwards anyway.
inline constexpr std::size_t kMaxPointerJumps = 64;

struct DnsQuestion {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = 0;  // without the top bit (unicast response wanted)
};

struct DnsRecord {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = 0;  // without the top bit (cache flush)
  std::uint32_t ttl = 0;
  // By type: PTR and SRV target, SRV port, A and AAAA address, TXT strings.
  std::string target;
  std::uint16_t port = 0;
  std::optional<platform::IpAddress> address;
  std::vector<std::string> texts;
};

struct DnsMessage {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> records;  // answers, authority and additional records in order

  bool is_response() const { return (flags & 0x8000) != 0; }
};

// Names come back as their labels joined by '.', with a final '.'; label bytes are kept as
// they are. Records of other types keep only their common fields.
Result<DnsMessage> parse_dns_message(std::span<const std::uint8_t> bytes);

// A query with one question per entry, all of class IN.
Result<std::vector<std::uint8_t>> build_query(
    std::span<const std::pair<std::string, std::uint16_t>> questions);

// ASCII case folding, as DNS compares names.
std::string fold_name(std::string_view name);

}  // namespace mdns
