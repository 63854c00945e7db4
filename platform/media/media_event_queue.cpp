/*
 * Passes encoder events from a worker thread to a waiting thread through a mutex-guarded deque and
 * a condition variable. After shutdown, posts are dropped, waiters wake, and the remaining events
 * are still handed out before get_event starts failing.
 */
#include "platform/media/media_event_queue.hpp"

#include "platform/media/media_error.hpp"

namespace platform::media {

void MediaEventQueue::post(MediaEvent event) {
  {
    std::lock_guard lock(mutex_);
    // Events posted after shutdown are silently discarded.
    if (shut_down_) return;
    events_.push_back(std::move(event));
  }
  changed_.notify_all();
}

void MediaEventQueue::post_failure(Error error) {
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return;
    events_.push_back(std::unexpected(std::move(error)));
  }
  changed_.notify_all();
}

Result<MediaEvent> MediaEventQueue::get_event() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return shut_down_ || !events_.empty(); });
  // Reached with an empty queue only after shutdown.
  if (events_.empty()) {
    return media_fail(MediaCode::shut_down, "the encoder has been shut down");
  }
  Result<MediaEvent> event = std::move(events_.front());
  events_.pop_front();
  return event;
}

void MediaEventQueue::shutdown() {
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
  }
  changed_.notify_all();
}

}  // namespace platform::media
