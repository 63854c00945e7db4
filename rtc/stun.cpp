/*
 * Encodes and decodes STUN messages. `parse` splits a datagram into header fields and attributes
 * and records where MESSAGE-INTEGRITY and FINGERPRINT sit, so `check_integrity` and
 * `check_fingerprint` must get the same datagram bytes to recompute them. `Builder` writes the
 * header and attributes into one buffer, and `finish` appends integrity and fingerprint, patching
 * the header length before each computation as a receiver does. The `Message` accessors decode
 * typed values from the raw attribute bytes and return none on a missing attribute or a size that
 * does not fit.
 */
#include "rtc/stun.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>

namespace rtc::stun {
namespace {

constexpr std::size_t header_size = 20;
constexpr std::uint32_t fingerprint_xor = 0x5354554e;

std::uint16_t get16(const std::uint8_t* p) { return std::uint16_t((p[0] << 8) | p[1]); }
std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
         p[3];
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(std::uint8_t(v >> 8));
  out.push_back(std::uint8_t(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, std::uint16_t(v >> 16));
  put16(out, std::uint16_t(v));
}
void set16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}

std::uint16_t message_type(Method method, Class cls) {
  auto m = std::uint16_t(method);
  auto c = std::uint16_t(cls);
  // Interleaves the class bits into the method bits: binding request gives 0x0001, success 0x0101,
  // error 0x0111.
  return std::uint16_t((m & 0x000f) | ((m & 0x0070) << 1) | ((m & 0x0f80) << 2) | ((c & 1) << 4) |
                       ((c & 2) << 7));
}

std::array<std::uint8_t, 20> hmac_sha1(std::string_view key, std::span<const std::uint8_t> a,
                                       std::span<const std::uint8_t> b) {
  std::array<std::uint8_t, 20> out{};
  // One-shot HMAC over two pieces: the header with its patched length, then the body.
  std::vector<std::uint8_t> joined(a.begin(), a.end());
  joined.insert(joined.end(), b.begin(), b.end());
  unsigned int length = 0;
  HMAC(EVP_sha1(), key.data(), int(key.size()), joined.data(), joined.size(), out.data(), &length);
  return out;
}

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  // Table-driven reflected CRC-32, built once, with an all-ones start and final xor.
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xffffffffu;
  for (auto byte : bytes) crc = table[(crc ^ byte) & 0xff] ^ (crc >> 8);
  return crc ^ 0xffffffffu;
}

// The first attribute of that type wins.
const Attribute* Message::find(std::uint16_t type) const {
  for (const auto& a : attributes)
    if (a.type == type) return &a;
  return nullptr;
}

std::optional<std::string_view> Message::username() const {
  const auto* a = find(attr::username);
  if (!a) return std::nullopt;
  // The view points into the attribute's bytes and is valid only while the Message lives
  // unchanged.
  return std::string_view(reinterpret_cast<const char*>(a->value.data()), a->value.size());
}

std::optional<std::uint32_t> Message::priority() const {
  const auto* a = find(attr::priority);
  if (!a || a->value.size() != 4) return std::nullopt;
  return get32(a->value.data());
}

static std::optional<std::uint64_t> u64_of(const Attribute* a) {
  if (!a || a->value.size() != 8) return std::nullopt;
  return (std::uint64_t(get32(a->value.data())) << 32) | get32(a->value.data() + 4);
}

std::optional<std::uint64_t> Message::ice_controlling() const {
  return u64_of(find(attr::ice_controlling));
}
std::optional<std::uint64_t> Message::ice_controlled() const {
  return u64_of(find(attr::ice_controlled));
}

std::optional<platform::SocketAddress> Message::xor_mapped_address() const {
  const auto* a = find(attr::xor_mapped_address);
  if (!a || a->value.size() < 4) return std::nullopt;
  const auto& v = a->value;
  platform::SocketAddress out;
  // The port is xored with the top 16 bits of the magic cookie.
  out.port = std::uint16_t(get16(&v[2]) ^ (magic_cookie >> 16));
  // Mask = cookie then transaction id; IPv4 uses only the cookie bytes.
  std::array<std::uint8_t, 16> mask{};
  for (int i = 0; i < 4; ++i) mask[i] = std::uint8_t(magic_cookie >> (24 - 8 * i));
  std::copy(transaction.begin(), transaction.end(), mask.begin() + 4);
  if (v[1] == 0x01 && v.size() == 8) {
    out.ip.family = platform::IpAddress::Family::v4;
    for (int i = 0; i < 4; ++i) out.ip.bytes[i] = v[4 + i] ^ mask[i];
  } else if (v[1] == 0x02 && v.size() == 20) {
    out.ip.family = platform::IpAddress::Family::v6;
    for (int i = 0; i < 16; ++i) out.ip.bytes[i] = v[4 + i] ^ mask[i];
  } else {
    return std::nullopt;
  }
  return out;
}

std::optional<std::uint16_t> Message::error_code() const {
  const auto* a = find(attr::error_code);
  if (!a || a->value.size() < 4) return std::nullopt;
  // Class digit times 100 plus number: bytes 0x04, 0x01 give 401.
  return std::uint16_t((a->value[2] & 0x7) * 100 + a->value[3]);
}

Result<Message> parse(std::span<const std::uint8_t> d) {
  if (d.size() < header_size) return fail("STUN message is shorter than its header");
  // STUN types keep the top two bits zero, which separates them from other traffic on the port.
  if ((d[0] & 0xc0) != 0) return fail("STUN message type has its top bits set");
  if (get32(&d[4]) != magic_cookie) return fail("STUN magic cookie is missing");
  std::size_t length = get16(&d[2]);
  // The length must be a multiple of 4 and account exactly for the datagram.
  if (length % 4 != 0 || header_size + length != d.size())
    return fail("STUN message length does not match the datagram");
  Message m;
  std::uint16_t type = get16(&d[0]);
  m.method =
      Method(std::uint16_t((type & 0x000f) | ((type & 0x00e0) >> 1) | ((type & 0x3e00) >> 2)));
  m.cls = Class(((type >> 4) & 1) | ((type >> 7) & 2));
  std::copy(d.begin() + 8, d.begin() + 20, m.transaction.begin());
  std::size_t at = header_size;
  while (at < d.size()) {
    if (d.size() - at < 4) return fail("STUN attribute header is truncated");
    std::uint16_t attr_type = get16(&d[at]);
    std::size_t attr_length = get16(&d[at + 2]);
    // Values are padded to 4 bytes: a length of 5 takes 8.
    std::size_t padded = (attr_length + 3) & ~std::size_t(3);
    if (d.size() - at - 4 < padded) return fail("STUN attribute overruns the message");
    // Checked when the next attribute starts, so FINGERPRINT must be last.
    if (m.fingerprint_offset) return fail("STUN attribute follows FINGERPRINT");
    if (attr_type == attr::fingerprint) {
      if (attr_length != 4) return fail("STUN FINGERPRINT has a wrong length");
      m.fingerprint_offset = at;
    } else if (attr_type == attr::message_integrity) {
      if (attr_length != 20) return fail("STUN MESSAGE-INTEGRITY has a wrong length");
      // Only the first MESSAGE-INTEGRITY is recorded.
      if (!m.integrity_offset) m.integrity_offset = at;
    }
    // MESSAGE-INTEGRITY itself is kept; later attributes other than FINGERPRINT are walked for
    // their length but not stored.
    bool after_integrity = m.integrity_offset && *m.integrity_offset != at;
    if (!after_integrity || attr_type == attr::fingerprint)
      m.attributes.push_back(
          {attr_type,
           std::vector<std::uint8_t>(d.begin() + at + 4, d.begin() + at + 4 + attr_length)});
    at += 4 + padded;
  }
  return m;
}

bool check_integrity(std::span<const std::uint8_t> d, const Message& m, std::string_view key) {
  if (!m.integrity_offset) return false;
  std::size_t at = *m.integrity_offset;
  if (at + 24 > d.size()) return false;
  std::array<std::uint8_t, 20> header{};
  std::copy(d.begin(), d.begin() + 20, header.begin());
  // The length is set to end just after MESSAGE-INTEGRITY (4 + 20 bytes), as the sender had it:
  // integrity at offset 60 gives 64.
  set16(&header[2], std::uint16_t(at + 24 - header_size));
  auto mac = hmac_sha1(key, header, d.subspan(header_size, at - header_size));
  // Constant-time comparison of the 20-byte MAC.
  return CRYPTO_memcmp(mac.data(), &d[at + 4], mac.size()) == 0;
}

bool check_fingerprint(std::span<const std::uint8_t> d, const Message& m) {
  if (!m.fingerprint_offset) return false;
  std::size_t at = *m.fingerprint_offset;
  // FINGERPRINT must fill the last 8 bytes of the datagram.
  if (at + 8 != d.size()) return false;
  std::vector<std::uint8_t> covered(d.begin(), d.begin() + at);
  set16(&covered[2], std::uint16_t(at + 8 - header_size));
  return (crc32(covered) ^ fingerprint_xor) == get32(&d[at + 4]);
}

Builder::Builder(Method method, Class cls, const TransactionId& transaction) {
  bytes_.reserve(128);
  put16(bytes_, message_type(method, cls));
  // Placeholder; `finish` sets the real length.
  put16(bytes_, 0);
  put32(bytes_, magic_cookie);
  bytes_.insert(bytes_.end(), transaction.begin(), transaction.end());
}

Builder& Builder::add(std::uint16_t type, std::span<const std::uint8_t> value) {
  put16(bytes_, type);
  put16(bytes_, std::uint16_t(value.size()));
  bytes_.insert(bytes_.end(), value.begin(), value.end());
  while (bytes_.size() % 4 != 0) bytes_.push_back(0);
  return *this;
}

Builder& Builder::add_string(std::uint16_t type, std::string_view value) {
  return add(type, {reinterpret_cast<const std::uint8_t*>(value.data()), value.size()});
}

Builder& Builder::add_u32(std::uint16_t type, std::uint32_t value) {
  std::vector<std::uint8_t> v;
  put32(v, value);
  return add(type, v);
}

Builder& Builder::add_u64(std::uint16_t type, std::uint64_t value) {
  std::vector<std::uint8_t> v;
  put32(v, std::uint32_t(value >> 32));
  put32(v, std::uint32_t(value));
  return add(type, v);
}

Builder& Builder::add_xor_address(const platform::SocketAddress& address) {
  std::vector<std::uint8_t> v{
      0, std::uint8_t(address.ip.family == platform::IpAddress::Family::v4 ? 1 : 2)};
  put16(v, std::uint16_t(address.port ^ (magic_cookie >> 16)));
  std::array<std::uint8_t, 16> mask{};
  for (int i = 0; i < 4; ++i) mask[i] = std::uint8_t(magic_cookie >> (24 - 8 * i));
  // The transaction id is read back from header bytes 8 to 20.
  std::copy(bytes_.begin() + 8, bytes_.begin() + 20, mask.begin() + 4);
  int n = address.ip.family == platform::IpAddress::Family::v4 ? 4 : 16;
  for (int i = 0; i < n; ++i) v.push_back(address.ip.bytes[i] ^ mask[i]);
  return add(attr::xor_mapped_address, v);
}

Builder& Builder::add_error(std::uint16_t code, std::string_view reason) {
  // 401 is written as class byte 4 and number byte 1.
  std::vector<std::uint8_t> v{0, 0, std::uint8_t(code / 100), std::uint8_t(code % 100)};
  v.insert(v.end(), reason.begin(), reason.end());
  return add(attr::error_code, v);
}

void Builder::set_length(std::size_t body) { set16(&bytes_[2], std::uint16_t(body)); }

std::vector<std::uint8_t> Builder::finish(std::optional<std::string_view> key, bool fingerprint) {
  if (key) {
    // The length must already include the 24-byte MESSAGE-INTEGRITY when the HMAC is taken.
    set_length(bytes_.size() - header_size + 24);
    std::array<std::uint8_t, 20> mac{};
    unsigned int length = 0;
    HMAC(EVP_sha1(), key->data(), int(key->size()), bytes_.data(), bytes_.size(), mac.data(),
         &length);
    add(attr::message_integrity, mac);
  }
  if (fingerprint) {
    // Likewise, FINGERPRINT's 8 bytes are counted before the CRC.
    set_length(bytes_.size() - header_size + 8);
    std::vector<std::uint8_t> v;
    put32(v, crc32(bytes_) ^ fingerprint_xor);
    add(attr::fingerprint, v);
  }
  set_length(bytes_.size() - header_size);
  // `bytes_` is moved out, so `finish` is the last call on a Builder.
  return std::move(bytes_);
}

}  // namespace rtc::stun
