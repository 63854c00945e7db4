#pragma once

#include <cstddef>
#include <deque>
#include <optional>

#include "platform/media/device.hpp"

namespace platform::media {

// A fixed set of NV12 surfaces of one size, made once and handed out first in, first out.
// A surface that comes back is reused as it is: no frame allocates pixels.
class Nv12SurfacePool {
 public:
  static Result<Nv12SurfacePool> create(Device& device, Size size, std::size_t count);

  std::optional<Nv12Surface> take();
  // Refuses a surface of another size (it came from an older pool).
  Result<void> give_back(Nv12Surface surface);
  std::size_t available() const { return free_.size(); }
  Size size() const { return size_; }

 private:
  Size size_;
  std::deque<Nv12Surface> free_;
};

}  // namespace platform::media
