#pragma once

#include <cstdint>
#include <span>

#include "src/error.hpp"

// Where a byte stream goes: standard output of the helper, a pipe to a child, a test buffer.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;

  // Takes every byte or fails; on failure some leading bytes may already have been taken.
  virtual Result<void> write_all(std::span<const std::uint8_t> bytes) = 0;

  // Hands anything buffered on to the destination. Unbuffered writers have nothing to do.
  virtual Result<void> flush() { return {}; }
};
