/*
 * Keeps NV12 surfaces of one size in a first-in, first-out free list. `create` fills it from the
 * device up front, and `take` and `give_back` then cycle the same surfaces.
 */
#include "platform/media/surface_pool.hpp"

#include "platform/media/media_error.hpp"

namespace platform::media {

Result<Nv12SurfacePool> Nv12SurfacePool::create(Device& device, Size size, std::size_t count) {
  Nv12SurfacePool pool;
  pool.size_ = size;
  for (std::size_t i = 0; i < count; ++i) {
    auto surface = device.create_nv12_surface(size);
    // The first failing surface aborts the whole pool and its error is returned. A count of 0
    // yields an empty pool whose `take` always returns nullopt.
    if (!surface) return std::unexpected(surface.error());
    pool.free_.push_back(std::move(*surface));
  }
  return pool;
}

std::optional<Nv12Surface> Nv12SurfacePool::take() {
  if (free_.empty()) return std::nullopt;
  Nv12Surface surface = std::move(free_.front());
  free_.pop_front();
  return surface;
}

Result<void> Nv12SurfacePool::give_back(Nv12Surface surface) {
  // Only the size is compared, so any surface of the pool's size is accepted.
  if (surface.size() != size_) {
    return media_fail(MediaCode::invalid_argument, "the surface belongs to another pool");
  }
  free_.push_back(std::move(surface));
  return {};
}

}  // namespace platform::media
