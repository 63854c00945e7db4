#include "platform/udp.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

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
