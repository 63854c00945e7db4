#pragma once

#include <cstddef>
#include <span>

#include "src/error.hpp"

namespace platform {

// The one owner of a file descriptor; closes it when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The text the system gives for an errno value.
std::string error_text(int error_number);

// One read(2), retried on EINTR. Returns 0 at the end of the stream.
Result<std::size_t> read_some(int fd, std::span<std::byte> buffer);

// Writes every byte, retrying short writes and EINTR.
Result<void> write_all(int fd, std::span<const std::byte> bytes);

}  // namespace platform
