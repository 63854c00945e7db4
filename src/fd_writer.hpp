#pragma once

#include <cstdint>
#include <span>

#include "src/byte_writer.hpp"

// Writes straight to a file descriptor that it does not own (standard output, a pipe end held
// elsewhere). Unbuffered, so nothing is copied and `flush` has nothing to do.
class LiveFdWriter final : public ByteWriter {
 public:
  explicit LiveFdWriter(int fd) : fd_(fd) {}

  // Retries short writes and interrupted calls. A closed pipe comes back as an error, since
  // both programs ignore SIGPIPE.
  Result<void> write_all(std::span<const std::uint8_t> bytes) override;

 private:
  int fd_;
};
