/*
 * Converts between text, socket-API structures and the IpAddress and SocketAddress value types.
 * Parsing goes through inet_pton, trying IPv4 before IPv6, and formatting goes through inet_ntop.
 * SocketAddress adds brackets, a numeric zone and the port around that. to_sockaddr and
 * from_sockaddr mirror each other for both families: the port is kept in network byte order and
 * the scope id travels only with IPv6.
 */
#include "platform/net_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace platform {

// The family stays at its default of v4, and bytes 4 to 15 stay zero, so the defaulted comparison
// treats equal IPv4 addresses as equal.
IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress address;
  address.bytes[0] = a;
  address.bytes[1] = b;
  address.bytes[2] = c;
  address.bytes[3] = d;
  return address;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton wants a terminated string; nothing valid is longer than this.
  char buffer[INET6_ADDRSTRLEN + 1];
  // An empty text is rejected, as is one too long to fit with its terminator.
  if (text.empty() || text.size() >= sizeof buffer) return std::nullopt;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  IpAddress address;
  if (inet_pton(AF_INET, buffer, address.bytes.data()) == 1) return address;
  // The family is switched before the second attempt, so a success here returns an IPv6 address.
  address.family = Family::v6;
  if (inet_pton(AF_INET6, buffer, address.bytes.data()) == 1) return address;
  return std::nullopt;
}

std::string IpAddress::to_string() const {
  char buffer[INET6_ADDRSTRLEN];
  inet_ntop(family == Family::v4 ? AF_INET : AF_INET6, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

bool IpAddress::is_loopback() const {
  if (family == Family::v4) return bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == one;
}

bool IpAddress::is_unspecified() const {
  // For IPv4 only the four used bytes are checked.
  const auto size = family == Family::v4 ? 4 : 16;
  return std::all_of(bytes.begin(), bytes.begin() + size, [](auto b) { return b == 0; });
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  // The last colon is used so that colons inside an IPv6 host stay in the host. For example,
  // "[::1]:80" splits into "[::1]" and "80", while "::1:80" splits into "::1" and "80" and is then
  // refused, because the host has no brackets.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);

  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  std::uint32_t scope_id = 0;
  // A zone is read only inside brackets; an unbracketed '%' stays in the host and reaches
  // IpAddress::parse, which takes no zone.
  if (const auto percent = host.find('%'); bracketed && percent != std::string_view::npos) {
    const std::string_view scope = host.substr(percent + 1);
    const auto [end, error] = std::from_chars(scope.data(), scope.data() + scope.size(), scope_id);
    // "[fe80::1%]:80" is refused for its empty scope, "%eth0" because it is not all digits, and a
    // scope too large for 32 bits by the from_chars error.
    if (scope.empty() || error != std::errc{} || end != scope.data() + scope.size()) {
      return std::nullopt;
    }
    host = host.substr(0, percent);
  }
  const auto ip = IpAddress::parse(host);
  if (!ip || bracketed != (ip->family == IpAddress::Family::v6)) return std::nullopt;

  // At most five plain digits are accepted, with no sign or spaces, so the conversion below cannot
  // overflow. "99999" passes this check and is then refused by the range check.
  if (port_text.empty() || port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  unsigned port = 0;
  std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port > 65535) return std::nullopt;
  return SocketAddress{*ip, static_cast<std::uint16_t>(port), scope_id};
}

// The length check ensures the whole structure was filled before it is read; another family or a
// short length gives none. `address` must not be null.
std::optional<SocketAddress> SocketAddress::from_sockaddr(const sockaddr* address, socklen_t length) {
  SocketAddress result;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    std::memcpy(result.ip.bytes.data(), &v4->sin_addr, 4);
    result.port = ntohs(v4->sin_port);
    return result;
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    result.ip.family = IpAddress::Family::v6;
    std::memcpy(result.ip.bytes.data(), &v6->sin6_addr, 16);
    result.port = ntohs(v6->sin6_port);
    result.scope_id = v6->sin6_scope_id;
    return result;
  }
  return std::nullopt;
}

std::string SocketAddress::to_string() const {
  const auto host = ip.to_string();
  const auto port_text = std::to_string(port);
  if (ip.family == IpAddress::Family::v4) return host + ":" + port_text;
  // The scope is printed only when it is nonzero, matching what parse accepts, for example
  // "[fe80::1%3]:443".
  const auto scope = scope_id != 0 ? "%" + std::to_string(scope_id) : std::string();
  return "[" + host + scope + "]:" + port_text;
}

socklen_t SocketAddress::to_sockaddr(sockaddr_storage& storage) const {
  // Zeroing the storage first clears sin_zero and sin6_flowinfo. For IPv4 the scope id is not
  // carried.
  std::memset(&storage, 0, sizeof storage);
  if (ip.family == IpAddress::Family::v4) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    std::memcpy(&v4->sin_addr, ip.bytes.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(port);
  v6->sin6_scope_id = scope_id;
  std::memcpy(&v6->sin6_addr, ip.bytes.data(), 16);
  return sizeof(sockaddr_in6);
}

}  // namespace platform
