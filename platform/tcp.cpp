/*
 * A non-blocking TCP client socket in which every blocking step is a poll, bounded by the
 * operation's time-out and the optional deadline. connect starts the connection and waits for the
 * socket to become writable, then reads SO_ERROR for the result. read and write_all try the system
 * call first and wait only when the kernel reports EAGAIN. os_error sorts system errors into
 * IoError kinds. The stream owns its descriptor and closes it when destroyed or move-assigned
 * over.
 */
#include "platform/tcp.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace platform {
namespace {

IoError os_error(int code) {
  IoError::Kind kind = IoError::Kind::other;
  // Both codes mean that the peer has gone.
  if (code == ECONNRESET || code == EPIPE) kind = IoError::Kind::connection_reset;
  if (code == ETIMEDOUT) kind = IoError::Kind::timed_out;
  return IoError{kind, std::strerror(code)};
}

}  // namespace

IoResult<TcpStream> TcpStream::connect(const SocketAddress& destination,
                                       std::chrono::milliseconds timeout,
                                       std::optional<Clock::time_point> deadline) {
  sockaddr_storage storage{};
  const socklen_t length = destination.to_sockaddr(storage);
  // SOCK_NONBLOCK makes connect return EINPROGRESS instead of blocking beyond the time-out.
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(os_error(errno));
  // The descriptor is wrapped before any failure is possible, so every early return closes it.
  TcpStream stream(fd);
  // The deadline is set first, so it also bounds the connect.
  stream.set_deadline(deadline);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(os_error(errno));
    // Writability signals completion whether or not the connection succeeded, so the outcome is
    // read from SO_ERROR.
    if (auto waited = stream.wait_for(POLLOUT, timeout, "connection timed out"); !waited) {
      return std::unexpected(waited.error());
    }
    int code = 0;
    socklen_t size = sizeof code;
    // If getsockopt itself fails, its own errno is reported.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &size) != 0) code = errno;
    if (code != 0) return std::unexpected(os_error(code));
  }
  return stream;
}

TcpStream::TcpStream(TcpStream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      read_timeout_(other.read_timeout_),
      write_timeout_(other.write_timeout_),
      deadline_(other.deadline_) {}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    read_timeout_ = other.read_timeout_;
    write_timeout_ = other.write_timeout_;
    deadline_ = other.deadline_;
  }
  return *this;
}

TcpStream::~TcpStream() {
  if (fd_ >= 0) ::close(fd_);
}

IoResult<void> TcpStream::wait_for(short events, std::chrono::milliseconds timeout,
                                   const char* what) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const auto start = Clock::now();
  auto until = start + timeout;
  bool deadline_binds = false;
  // The wait ends at the earlier of the time-out and the deadline, and a tie is reported as the
  // deadline. For example, with a 3000 ms time-out and a deadline 1 s away, the wait ends at the
  // deadline with deadline_exceeded.
  if (deadline_ && *deadline_ <= until) {
    until = *deadline_;
    deadline_binds = true;
  }
  for (;;) {
    const auto now = Clock::now();
    if (now >= until) {
      if (deadline_binds) return std::unexpected(IoError{IoError::Kind::deadline_exceeded,
                                                         "deadline exceeded"});
      return std::unexpected(IoError{IoError::Kind::timed_out, what});
    }
    // Round up so that a wait never ends a fraction of a millisecond early and spins.
    const auto left = duration_cast<milliseconds>(until - now + std::chrono::microseconds(999));
    pollfd entry{fd_, events, 0};
    const int ready =
        ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    // Any reported event ends the wait, including POLLERR or POLLHUP; the recv, send or getsockopt
    // that follows then reports the error.
    if (ready > 0) return {};
    // A poll that timed out loops back, and the time check above then returns the error.
    if (ready < 0 && errno != EINTR) return std::unexpected(os_error(errno));
  }
}

IoResult<std::size_t> TcpStream::read(std::span<std::byte> buffer) {
  for (;;) {
    const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(os_error(errno));
    // The read time-out counts from each wait, not from the start of the call; only the deadline
    // bounds the call as a whole.
    if (auto waited = wait_for(POLLIN, read_timeout_, "read timed out"); !waited) {
      return std::unexpected(waited.error());
    }
  }
}

IoResult<void> TcpStream::write_all(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer return EPIPE instead of raising SIGPIPE.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return std::unexpected(os_error(errno));
    }
    // A send that returned 0 bytes also ends up here and waits for room.
    if (auto waited = wait_for(POLLOUT, write_timeout_, "write timed out"); !waited) {
      return std::unexpected(waited.error());
    }
  }
  return {};
}

}  // namespace platform
