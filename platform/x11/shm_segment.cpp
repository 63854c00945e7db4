/*
 * Owns one MIT-SHM segment. reserve creates a memfd, sizes it, maps it and hands the descriptor to
 * the X server, and release undoes both the attachment and the mapping. The move operations
 * transfer all four fields and zero the source, so exactly one object detaches and unmaps a given
 * segment.
 */
#include "platform/x11/shm_segment.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/fd.hpp"

namespace platform::x11 {

ShmSegment::ShmSegment(ShmSegment&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)),
      segment_(std::exchange(other.segment_, 0)),
      memory_(std::exchange(other.memory_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

// The current segment is released first so that its mapping and server attachment are not lost
// when overwritten. Self-assignment is skipped because release would clear the very fields it then
// copies.
ShmSegment& ShmSegment::operator=(ShmSegment&& other) noexcept {
  if (this != &other) {
    release();
    connection_ = std::exchange(other.connection_, nullptr);
    segment_ = std::exchange(other.segment_, 0);
    memory_ = std::exchange(other.memory_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

ShmSegment::~ShmSegment() { release(); }

void ShmSegment::release() {
  // Detach only after a successful attach. reserve sets connection_ and segment_ last, so when the
  // attach fails they stay null and only the mapping is undone.
  if (connection_ != nullptr && segment_ != 0) xcb_shm_detach(connection_, segment_);
  if (memory_ != nullptr) ::munmap(memory_, size_);
  connection_ = nullptr;
  segment_ = 0;
  memory_ = nullptr;
  size_ = 0;
}

Result<void> ShmSegment::reserve(const Connection& connection, std::size_t size) {
  // A smaller request keeps the larger segment. For example, asking for 4096 bytes after 8192 were
  // reserved returns at once, so bytes() may be longer than asked.
  if (size <= size_ && memory_ != nullptr) return {};
  release();
  UniqueFd fd(::memfd_create("x11-capture", MFD_CLOEXEC));
  if (!fd) return fail(std::string("cannot create shared memory: ") + std::strerror(errno));
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
    return fail(std::string("cannot size shared memory: ") + std::strerror(errno));
  }
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (memory == MAP_FAILED) {
    return fail(std::string("cannot map shared memory: ") + std::strerror(errno));
  }
  memory_ = memory;
  size_ = size;
  xcb_connection_t* c = connection.raw();
  const xcb_shm_seg_t segment = xcb_generate_id(c);
  // xcb closes the descriptor once it has been sent; the mapping keeps the memory alive.
  xcb_void_cookie_t cookie = xcb_shm_attach_fd_checked(c, segment, fd.release(), 0);
  // The checked request followed by xcb_request_check is a round trip, so a refusal shows up here
  // rather than on a later image request.
  if (Reply<xcb_generic_error_t> error{xcb_request_check(c, cookie)}; error || connection.broken()) {
    release();
    return fail("the X server refused the shared memory segment");
  }
  connection_ = c;
  segment_ = segment;
  return {};
}

}  // namespace platform::x11
