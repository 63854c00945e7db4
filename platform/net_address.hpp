#pragma once

#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// An IPv4 or IPv6 address. IPv4 keeps its four bytes at the front of `bytes`.
struct IpAddress {
  enum class Family : std::uint8_t { v4, v6 };

  Family family = Family::v4;
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IpAddress loopback_v4() { return v4(127, 0, 0, 1); }
  static IpAddress unspecified_v4() { return v4(0, 0, 0, 0); }

  // Dotted-decimal IPv4 or textual IPv6, no brackets, no port, no zone.
  static std::optional<IpAddress> parse(std::string_view text);
  std::string to_string() const;
  bool is_loopback() const;
  bool is_unspecified() const;

  auto operator<=>(const IpAddress&) const = default;
};

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;
  // The interface of a link-local IPv6 address; 0 for none and always for IPv4.
  std::uint32_t scope_id = 0;

  // "a.b.c.d:port", "[v6]:port" or "[v6%scope]:port" with a numeric scope id; host names are
  // not addresses.
  static std::optional<SocketAddress> parse(std::string_view text);
  static std::optional<SocketAddress> from_sockaddr(const sockaddr* address, socklen_t length);
  std::string to_string() const;
  // Fills `storage` and returns the length to pass with it.
  socklen_t to_sockaddr(sockaddr_storage& storage) const;

  auto operator<=>(const SocketAddress&) const = default;
};

}  // namespace platform
