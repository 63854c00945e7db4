/*
 * Writes a byte span to the descriptor in a loop until every byte has gone or a write fails.
 */
#include "src/fd_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

Result<void> LiveFdWriter::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      // errno is read before anything else can change it; the message carries its text and number.
      return fail(std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")");
    }
    // A write of zero bytes would otherwise repeat forever, so it ends the frame as a failure.
    if (written == 0) return fail("failed to write whole buffer");
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}
