#pragma once

#include <memory>
#include <mutex>

#include "src/byte_writer.hpp"

namespace app {

// Where the encoded frames go: the process's standard output in a capture, a pipe in tests.
// Its lock is held for one whole frame and its flush, so frames never interleave.
class FrameOutput {
 public:
  explicit FrameOutput(std::unique_ptr<ByteWriter> writer) : writer_(std::move(writer)) {}

  // The process's standard output, shared by everything that writes frames in this process.
  static std::shared_ptr<FrameOutput> standard_output();

  struct Locked {
    std::unique_lock<std::mutex> lock;
    ByteWriter& writer;
  };
  Locked lock() { return Locked{std::unique_lock(mutex_), *writer_}; }

 private:
  std::mutex mutex_;
  std::unique_ptr<ByteWriter> writer_;
};

}  // namespace app
