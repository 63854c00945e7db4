/*
 * Wrappers over POSIX descriptors: UniqueFd closes what it owns, and the read and write helpers
 * retry calls a signal interrupts and turn any other errno value into text.
 */
#include "platform/fd.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  return ::strerror_r(error_number, buffer, sizeof buffer);
}

Result<std::size_t> read_some(int fd, std::span<std::byte> buffer) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return fail(error_text(errno));
  }
}

Result<void> write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return fail(error_text(errno));
    }
    // A short write moves on past what was written: of 100 bytes, a return of 60 leaves 40 to
    // write.
    bytes = bytes.subspan(static_cast<std::size_t>(wrote));
  }
  return {};
}

}  // namespace platform
