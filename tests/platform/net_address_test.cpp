/*
 * Checks which texts SocketAddress and IpAddress parse and how they print back, and that addresses
 * survive a round trip through sockaddr_storage. It also checks that the IPv6 scope id reaches
 * sin6_scope_id and takes part in equality.
 */
#include "platform/net_address.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>

using platform::IpAddress;
using platform::SocketAddress;

TEST(SocketAddress, ParsesAndFormatsAcceptedForms) {
  const char* accepted[][2] = {
      {"127.0.0.1:443", "127.0.0.1:443"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::1]:8443", "[::1]:8443"},
      {"[fe80::1:2]:65535", "[fe80::1:2]:65535"},
      // A link-local address keeps its interface; scope 0 is no scope.
      {"[fe80::1%2]:443", "[fe80::1%2]:443"},
      {"[fe80::1%0]:443", "[fe80::1]:443"},
  };
  // Each accepted text must print as shown and come back equal from the sockaddr it converts to.
  for (auto [text, shown] : accepted) {
    const auto address = SocketAddress::parse(text);
    ASSERT_TRUE(address) << text;
    EXPECT_EQ(address->to_string(), shown);
    sockaddr_storage storage;
    const auto length = address->to_sockaddr(storage);
    EXPECT_EQ(SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&storage), length), address);
  }
}

TEST(SocketAddress, RefusesEverythingElse) {
  // Refused cases: a missing or empty port, host names, an unbracketed IPv6 or bracketed IPv4
  // address, and a port above 65535 or with a sign. Also refused: a leading zero, a space, an
  // empty, named or out-of-range scope (4294967296 is 2^32), a negative scope, and any scope on
  // IPv4.
  for (const char* text : {"127.0.0.1", "localhost:443", "::1:443", "[127.0.0.1]:1", "1.2.3.4:65536",
                           "1.2.3.4:+1", "1.2.3.4:", "[::1]", "01.2.3.4:5", "1.2.3.4 :5", "",
                           "[fe80::1%]:1", "[fe80::1%eth0]:1", "[fe80::1%4294967296]:1",
                           "[fe80::1%-1]:1", "1.2.3.4%1:5", "[1.2.3.4%1]:5"}) {
    EXPECT_FALSE(SocketAddress::parse(text)) << text;
  }
}

TEST(SocketAddress, ScopeIdReachesTheSocketAndBack) {
  const auto address = SocketAddress::parse("[fe80::1%7]:443");
  ASSERT_TRUE(address);
  EXPECT_EQ(address->scope_id, 7u);
  sockaddr_storage storage;
  // to_sockaddr returns the length it filled, here that of sockaddr_in6.
  ASSERT_EQ(address->to_sockaddr(storage), sizeof(sockaddr_in6));
  EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_scope_id, 7u);
  // The scope id is part of equality, so the same address without it is a different address.
  EXPECT_NE(*address, *SocketAddress::parse("[fe80::1]:443"));
}

TEST(IpAddress, ParsesWithoutBracketsOrPort) {
  EXPECT_TRUE(IpAddress::parse("192.168.1.20"));
  EXPECT_TRUE(IpAddress::parse("::1"));
  EXPECT_FALSE(IpAddress::parse("[::1]"));
  EXPECT_FALSE(IpAddress::parse("1.2.3.4:5"));
  EXPECT_TRUE(IpAddress::parse("::1")->is_loopback());
  // Any 127.x.y.z address counts as loopback, not only 127.0.0.1.
  EXPECT_TRUE(IpAddress::parse("127.8.9.10")->is_loopback());
  EXPECT_FALSE(IpAddress::parse("10.0.0.1")->is_loopback());
}
