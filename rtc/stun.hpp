#pragma once

// STUN messages (RFC 8489) as ICE uses them: short-term credentials, MESSAGE-INTEGRITY
// (HMAC-SHA1) and FINGERPRINT (CRC-32 xor 0x5354554e).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net_address.hpp"
#include "src/error.hpp"

namespace rtc::stun {

using TransactionId = std::array<std::uint8_t, 12>;

inline constexpr std::uint32_t magic_cookie = 0x2112a442;

enum class Method : std::uint16_t { binding = 0x001 };
enum class Class : std::uint8_t { request, indication, success, error };

namespace attr {
inline constexpr std::uint16_t mapped_address = 0x0001;
inline constexpr std::uint16_t username = 0x0006;
inline constexpr std::uint16_t message_integrity = 0x0008;
inline constexpr std::uint16_t error_code = 0x0009;
inline constexpr std::uint16_t xor_mapped_address = 0x0020;
inline constexpr std::uint16_t priority = 0x0024;
inline constexpr std::uint16_t use_candidate = 0x0025;
inline constexpr std::uint16_t software = 0x8022;
inline constexpr std::uint16_t fingerprint = 0x8028;
inline constexpr std::uint16_t ice_controlled = 0x8029;
inline constexpr std::uint16_t ice_controlling = 0x802a;
}  // namespace attr

struct Attribute {
  std::uint16_t type = 0;
  std::vector<std::uint8_t> value;
};

// A parsed message. Attributes after MESSAGE-INTEGRITY other than FINGERPRINT are dropped, as
// the RFC requires; `integrity_offset` and `fingerprint_offset` locate those two attributes in
// the datagram so that they can be checked against it.
struct Message {
  Method method = Method::binding;
  Class cls = Class::request;
  TransactionId transaction{};
  std::vector<Attribute> attributes;
  std::optional<std::size_t> integrity_offset;
  std::optional<std::size_t> fingerprint_offset;

  const Attribute* find(std::uint16_t type) const;
  std::optional<std::string_view> username() const;
  std::optional<std::uint32_t> priority() const;
  std::optional<std::uint64_t> ice_controlling() const;
  std::optional<std::uint64_t> ice_controlled() const;
  bool use_candidate() const { return find(attr::use_candidate) != nullptr; }
  // XOR-MAPPED-ADDRESS decoded with this message's transaction id.
  std::optional<platform::SocketAddress> xor_mapped_address() const;
  std::optional<std::uint16_t> error_code() const;
};

// Parses the header and attributes; checks lengths, padding and the magic cookie only.
Result<Message> parse(std::span<const std::uint8_t> datagram);

// Checks MESSAGE-INTEGRITY of `datagram` (the bytes `message` was parsed from) with a
// short-term key (the password). False when the attribute is missing or wrong.
bool check_integrity(std::span<const std::uint8_t> datagram, const Message& message,
                     std::string_view key);
// Checks FINGERPRINT; false when missing or wrong.
bool check_fingerprint(std::span<const std::uint8_t> datagram, const Message& message);

// Builds a message attribute by attribute; `finish` appends MESSAGE-INTEGRITY (when a key is
// given) and FINGERPRINT.
class Builder {
 public:
  Builder(Method method, Class cls, const TransactionId& transaction);
  Builder& add(std::uint16_t type, std::span<const std::uint8_t> value);
  Builder& add_string(std::uint16_t type, std::string_view value);
  Builder& add_u32(std::uint16_t type, std::uint32_t value);
  Builder& add_u64(std::uint16_t type, std::uint64_t value);
  Builder& add_xor_address(const platform::SocketAddress& address);
  Builder& add_error(std::uint16_t code, std::string_view reason);
  std::vector<std::uint8_t> finish(std::optional<std::string_view> integrity_key,
                                   bool fingerprint = true);

 private:
  void set_length(std::size_t body);
  std::vector<std::uint8_t> bytes_;
};

std::uint32_t crc32(std::span<const std::uint8_t> bytes);

}  // namespace rtc::stun
