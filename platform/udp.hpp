#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/net_address.hpp"
#include "src/error.hpp"

namespace platform {

// One UDP socket, closed when dropped.
class UdpSocket {
 public:
  struct Received {
    std::size_t size = 0;
    SocketAddress source;
  };

  static Result<UdpSocket> bind(const SocketAddress& address);

  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  Result<SocketAddress> local_address() const;
  // Bounds every later `receive`; zero waits without end.
  Result<void> set_read_timeout(std::chrono::microseconds timeout);
  Result<void> send_to(std::span<const std::uint8_t> datagram, const SocketAddress& destination);
  struct Outgoing {
    std::span<const std::uint8_t> datagram;
    SocketAddress destination;
  };
  // Sends each datagram in order, many per system call; stops at the first that cannot be sent
  // with the error send_to would give for it.
  Result<void> send_all(std::span<const Outgoing> datagrams);
  // One datagram, none when the read time-out passed first.
  Result<std::optional<Received>> receive(std::span<std::uint8_t> buffer);

  int fd() const { return fd_; }

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
  bool segmentation_ = true;  // cleared once the kernel refused segmentation offload
};

}  // namespace platform
