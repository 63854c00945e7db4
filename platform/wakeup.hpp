#pragma once

#include "platform/fd.hpp"
#include "src/error.hpp"

namespace platform {

// A flag another thread raises to end a wait early (an eventfd): a waiter polls `fd()` beside
// its other descriptors. Raising it again before it was cleared changes nothing.
class Wakeup {
 public:
  static Result<Wakeup> create();

  // Never blocks; safe from any thread.
  void signal() const;
  // Lowers the flag; never blocks.
  void clear() const;
  int fd() const { return fd_.get(); }

 private:
  explicit Wakeup(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace platform
