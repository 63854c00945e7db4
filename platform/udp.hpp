#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/net_address.hpp"
#include "platform/wakeup.hpp"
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

  struct Ready {
    bool datagram = false;  // a datagram (or the socket's error) can be read now
    bool woken = false;     // `wakeup` was signalled; the wait cleared it again
  };
  // Waits until a datagram can be read, `wakeup` is signalled or `timeout` has passed. A poll:
  // unlike the read time-out, the wait is not rounded up to the scheduler's ticks.
  Result<Ready> wait(std::chrono::nanoseconds timeout, const Wakeup& wakeup) const;
  // One datagram when one is waiting, none at once otherwise.
  Result<std::optional<Received>> receive_now(std::span<std::uint8_t> buffer);

  int fd() const { return fd_; }

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  Result<std::optional<Received>> receive_with(std::span<std::uint8_t> buffer, int flags);
  int fd_ = -1;
  bool segmentation_ = true;  // cleared once the kernel refused segmentation offload
};

}  // namespace platform
