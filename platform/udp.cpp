/*
 * A UDP socket wrapper that binds, reports its local address, receives in blocking, non-blocking
 * and polled modes, and sends one datagram or a batch. send_all works in chunks of up to 64
 * datagrams per sendmmsg call. While segmentation_ is on, it joins each run of same-size datagrams
 * to one destination into a single UDP_SEGMENT message. The first time such a message is refused,
 * segmentation is turned off for the life of the socket and sending resumes from that datagram.
 * receive and receive_now share receive_with and differ only in MSG_DONTWAIT, while wait uses
 * ppoll over the socket and a wake-up descriptor.
 */
#include "platform/udp.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/fd.hpp"

#ifndef UDP_SEGMENT
// Defined here only when the system headers lack them, so the segmentation control message can
// still be built.
#define UDP_SEGMENT 103
#endif
#ifndef SOL_UDP
#define SOL_UDP 17
#endif

namespace platform {

namespace {

// Reads errno, so it must be called straight after the failing call.
Error system_error(const char* what) { return Error{std::string(what) + ": " + error_text(errno)}; }

}  // namespace

Result<UdpSocket> UdpSocket::bind(const SocketAddress& address) {
  sockaddr_storage storage{};
  const socklen_t length = address.to_sockaddr(storage);
  const int fd = ::socket(storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(system_error("UDP socket"));
  // The descriptor is wrapped at once, so a failed bind closes it.
  UdpSocket socket(fd);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0)
    return std::unexpected(system_error(("UDP bind " + address.to_string()).c_str()));
  return socket;
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), segmentation_(other.segmentation_) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    segmentation_ = other.segmentation_;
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
  // The length returned by getsockname is passed on, so from_sockaddr can check it.
  auto address = SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), length);
  if (!address) return fail("UDP local address: unknown address family");
  return *address;
}

Result<void> UdpSocket::set_read_timeout(std::chrono::microseconds timeout) {
  timeval value{};
  // For example, 2,500,000 µs becomes 2 s and 500,000 µs. Once this time-out passes, a blocking
  // receive returns none instead of an error.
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
    // A UDP send is all or nothing, so any non-negative result means the whole datagram went out.
    if (sent >= 0) return {};
    if (errno == EINTR) continue;
    return std::unexpected(system_error(("UDP send to " + destination.to_string()).c_str()));
  }
}

Result<void> UdpSocket::send_all(std::span<const Outgoing> datagrams) {
  // Datagrams per system call, and segments per offloaded message (the kernel's limit).
  constexpr std::size_t chunk = 64;
  constexpr std::size_t max_segmented_bytes = 60000;
  // The union gives the control buffer the alignment of cmsghdr.
  union Control {
    char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
    cmsghdr align;
  };
  std::array<mmsghdr, chunk> messages;
  std::array<iovec, chunk> pieces;
  std::array<sockaddr_storage, chunk> addresses;
  std::array<Control, chunk> controls;
  // Maps each message back to its datagram, for error reporting and for resuming a send.
  std::array<std::size_t, chunk> first_of;  // the first datagram of each message
  while (!datagrams.empty()) {
    const std::size_t count = std::min(chunk, datagrams.size());
    std::size_t built = 0;
    // i advances by the length of each run, so built ends up as the number of messages, never more
    // than count.
    for (std::size_t i = 0; i < count;) {
      const auto& out = datagrams[i];
      // A run of equal datagrams to one destination, maybe ended by a shorter one, goes out as
      // one message the kernel cuts into datagrams (UDP segmentation offload).
      std::size_t end = i + 1;
      std::size_t total = out.datagram.size();
      // An empty datagram never starts or joins a run and always goes out on its own. A run never
      // crosses the end of the chunk.
      if (segmentation_ && !out.datagram.empty()) {
        // For example, sizes 1200, 1200, 1200, 800 and 1200 to one destination give one message of
        // four pieces totalling 4400 bytes. The run stops at the 800, and the last 1200 starts a
        // new message.
        while (end < count && datagrams[end].destination == out.destination &&
               !datagrams[end].datagram.empty() &&
               datagrams[end].datagram.size() <= out.datagram.size() &&
               total + datagrams[end].datagram.size() <= max_segmented_bytes) {
          total += datagrams[end].datagram.size();
          ++end;
          // Only the last segment may be shorter, so nothing may follow a shorter datagram.
          if (datagrams[end - 1].datagram.size() < out.datagram.size()) break;
        }
      }
      // pieces is indexed by datagram, so each message's iov is a contiguous slice of it.
      for (std::size_t k = i; k < end; ++k)
        pieces[k] = {const_cast<std::uint8_t*>(datagrams[k].datagram.data()),
                     datagrams[k].datagram.size()};
      auto& message = messages[built];
      message = {};
      message.msg_hdr.msg_name = &addresses[built];
      message.msg_hdr.msg_namelen = out.destination.to_sockaddr(addresses[built]);
      message.msg_hdr.msg_iov = &pieces[i];
      message.msg_hdr.msg_iovlen = end - i;
      // A single-datagram message carries no control message and is a plain send, even while
      // segmentation is on.
      if (end - i > 1) {
        message.msg_hdr.msg_control = controls[built].bytes;
        message.msg_hdr.msg_controllen = sizeof controls[built].bytes;
        cmsghdr* header = CMSG_FIRSTHDR(&message.msg_hdr);
        header->cmsg_level = SOL_UDP;
        header->cmsg_type = UDP_SEGMENT;
        header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        // The segment size is the size of the first datagram, which fits in 16 bits because the
        // run total is at most 60000.
        const auto size = static_cast<std::uint16_t>(out.datagram.size());
        std::memcpy(CMSG_DATA(header), &size, sizeof size);
      }
      first_of[built++] = i;
      i = end;
    }
    std::size_t done = 0;
    bool retry_unsegmented = false;
    // sendmmsg may send fewer messages than asked, so each call resumes at the first unsent
    // message.
    while (done < built) {
      const int sent =
          ::sendmmsg(fd_, messages.data() + done, static_cast<unsigned>(built - done), 0);
      if (sent > 0) {
        done += static_cast<std::size_t>(sent);
        continue;
      }
      const auto& failed = datagrams[first_of[done]];
      // The first datagram of the stuck message is sent alone. If the message was segmented, the
      // datagrams after it are rebuilt in the next pass, with segmentation still on.
      if (sent == 0) {  // not expected; one at a time still reports the datagram's error
        if (auto one = send_to(failed.datagram, failed.destination); !one) return one;
        retry_unsegmented = messages[done].msg_hdr.msg_iovlen > 1;
        if (!retry_unsegmented) {
          ++done;
          continue;
        }
        datagrams = datagrams.subspan(first_of[done] + 1);
        break;
      }
      if (errno == EINTR) continue;
      // A path or device without segmentation offload refuses the whole message: from here on
      // every datagram goes out on its own.
      if (messages[done].msg_hdr.msg_iovlen > 1 &&
          (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
        segmentation_ = false;
        retry_unsegmented = true;
        // Sending resumes at the first datagram of the refused message, which is now rebuilt
        // without segmentation.
        datagrams = datagrams.subspan(first_of[done]);
        break;
      }
      // The kernel reports a failure only for the first message of a call.
      return std::unexpected(
          system_error(("UDP send to " + failed.destination.to_string()).c_str()));
    }
    // Every message of the chunk has gone out, so all `count` datagrams are consumed.
    if (!retry_unsegmented) datagrams = datagrams.subspan(count);
  }
  return {};
}

Result<std::optional<UdpSocket::Received>> UdpSocket::receive(std::span<std::uint8_t> buffer) {
  return receive_with(buffer, 0);
}

Result<std::optional<UdpSocket::Received>> UdpSocket::receive_now(std::span<std::uint8_t> buffer) {
  return receive_with(buffer, MSG_DONTWAIT);
}

Result<UdpSocket::Ready> UdpSocket::wait(std::chrono::nanoseconds timeout,
                                         const Wakeup& wakeup) const {
  pollfd watched[2] = {{fd_, POLLIN, 0}, {wakeup.fd(), POLLIN, 0}};
  // A negative time-out becomes zero, so ppoll only checks. For example, 1.5e9 ns becomes {1,
  // 500000000}.
  timeout = std::max(timeout, std::chrono::nanoseconds::zero());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const timespec limit{static_cast<time_t>(seconds.count()),
                       static_cast<long>((timeout - seconds).count())};
  // A null signal mask leaves the thread's mask unchanged during the wait.
  const int ready = ::ppoll(watched, 2, &limit, nullptr);
  if (ready < 0) {
    // A signal ends the wait early, like a wake-up.
    if (errno == EINTR) return Ready{};
    return std::unexpected(system_error("UDP wait"));
  }
  Ready out;
  // Any event on the socket counts, including an error; the next receive then reports that error.
  out.datagram = watched[0].revents != 0;
  out.woken = watched[1].revents != 0;
  // The wake-up is cleared only when this wait saw it.
  if (out.woken) wakeup.clear();
  return out;
}

Result<std::optional<UdpSocket::Received>> UdpSocket::receive_with(std::span<std::uint8_t> buffer,
                                                                   int flags) {
  for (;;) {
    sockaddr_storage storage{};
    // The length is reset on each attempt, because recvfrom overwrites it.
    socklen_t length = sizeof storage;
    // A datagram longer than the buffer is cut to the buffer's size and the rest is dropped; got
    // is the number of bytes stored.
    const ssize_t got = ::recvfrom(fd_, buffer.data(), buffer.size(), flags,
                                   reinterpret_cast<sockaddr*>(&storage), &length);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Without flags this happens when the read time-out expires, and with MSG_DONTWAIT when the
      // queue is empty; both give none.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      return std::unexpected(system_error("UDP receive"));
    }
    auto source = SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), length);
    // A source address of any family other than IPv4 or IPv6 is reported as an error, not skipped.
    if (!source) return fail("UDP receive: unknown address family");
    return Received{static_cast<std::size_t>(got), *source};
  }
}

}  // namespace platform
