#include "platform/udp.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "platform/fd.hpp"

namespace platform {

namespace {

Error system_error(const char* what) { return Error{std::string(what) + ": " + error_text(errno)}; }

}  // namespace

Result<UdpSocket> UdpSocket::bind(const SocketAddress& address) {
  sockaddr_storage storage{};
  const socklen_t length = address.to_sockaddr(storage);
  const int fd = ::socket(storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(system_error("UDP socket"));
  UdpSocket socket(fd);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0)
    return std::unexpected(system_error(("UDP bind " + address.to_string()).c_str()));
  return socket;
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

Result<SocketAddress> UdpSocket::local_address() const {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
    return std::unexpected(system_error("UDP local address"));
  auto address = SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), length);
  if (!address) return fail("UDP local address: unknown address family");
  return *address;
}

Result<void> UdpSocket::set_read_timeout(std::chrono::microseconds timeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000000);
  value.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000000);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0)
    return std::unexpected(system_error("UDP read time-out"));
  return {};
}

Result<void> UdpSocket::send_to(std::span<const std::uint8_t> datagram,
                                const SocketAddress& destination) {
  sockaddr_storage storage{};
  const socklen_t length = destination.to_sockaddr(storage);
  for (;;) {
    const ssize_t sent = ::sendto(fd_, datagram.data(), datagram.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&storage), length);
    if (sent >= 0) return {};
    if (errno == EINTR) continue;
    return std::unexpected(system_error(("UDP send to " + destination.to_string()).c_str()));
  }
}

Result<void> UdpSocket::send_all(std::span<const Outgoing> datagrams) {
  constexpr std::size_t chunk = 64;
  std::array<mmsghdr, chunk> messages;
  std::array<iovec, chunk> pieces;
  std::array<sockaddr_storage, chunk> addresses;
  while (!datagrams.empty()) {
    const std::size_t count = std::min(chunk, datagrams.size());
    for (std::size_t i = 0; i < count; ++i) {
      const auto& out = datagrams[i];
      pieces[i] = {const_cast<std::uint8_t*>(out.datagram.data()), out.datagram.size()};
      messages[i] = {};
      messages[i].msg_hdr.msg_name = &addresses[i];
      messages[i].msg_hdr.msg_namelen = out.destination.to_sockaddr(addresses[i]);
      messages[i].msg_hdr.msg_iov = &pieces[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    std::size_t done = 0;
    while (done < count) {
      const int sent = ::sendmmsg(fd_, messages.data() + done, static_cast<unsigned>(count - done), 0);
      if (sent > 0) {
        done += static_cast<std::size_t>(sent);
        continue;
      }
      if (sent == 0) {  // not expected; one at a time still reports the datagram's error
        if (auto one = send_to(datagrams[done].datagram, datagrams[done].destination); !one)
          return one;
        ++done;
        continue;
      }
      if (errno == EINTR) continue;
      // The kernel reports a failure only for the first datagram of a call.
      return std::unexpected(
          system_error(("UDP send to " + datagrams[done].destination.to_string()).c_str()));
    }
    datagrams = datagrams.subspan(count);
  }
  return {};
}

Result<std::optional<UdpSocket::Received>> UdpSocket::receive(std::span<std::uint8_t> buffer) {
  for (;;) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    const ssize_t got = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&storage), &length);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      return std::unexpected(system_error("UDP receive"));
    }
    auto source = SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), length);
    if (!source) return fail("UDP receive: unknown address family");
    return Received{static_cast<std::size_t>(got), *source};
  }
}

}  // namespace platform
