#pragma once

#include <xcb/shm.h>

#include <cstddef>
#include <span>

#include "platform/x11/connection.hpp"
#include "src/error.hpp"

namespace platform::x11 {

// A shared-memory segment attached to the X server (MIT-SHM, passed as a memfd), into which
// the server writes images. Grows only when asked for more; never shrinks.
class ShmSegment {
 public:
  ShmSegment() = default;
  ShmSegment(ShmSegment&& other) noexcept;
  ShmSegment& operator=(ShmSegment&& other) noexcept;
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;
  ~ShmSegment();

  // Makes room for `size` bytes; a larger segment replaces the current one.
  Result<void> reserve(const Connection& connection, std::size_t size);

  xcb_shm_seg_t id() const { return segment_; }
  std::span<std::byte> bytes() const { return {static_cast<std::byte*>(memory_), size_}; }

 private:
  void release();

  xcb_connection_t* connection_ = nullptr;  // borrowed; outlived by its owner's Connection
  xcb_shm_seg_t segment_ = 0;
  void* memory_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace platform::x11
