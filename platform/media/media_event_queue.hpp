#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

#include "src/error.hpp"

namespace platform::media {

enum class MediaEventType {
  need_input,      // the transform takes one more input
  have_output,     // one output is ready for process_output
  drain_complete,  // every input before the drain has come out
  error,           // the transform failed; the status says why
};

struct MediaEvent {
  MediaEventType type;
  Result<void> status;  // the event's own outcome
};

// Events of an encoder transform, raised on its worker thread and taken one at a time by the
// caller's event thread. Waiting needs no lock of the caller.
class MediaEventQueue {
 public:
  void post(MediaEvent event);
  // Makes the next get_event fail with this error, as a broken event source would.
  void post_failure(Error error);
  // Blocks until an event is queued; fails once the queue is shut down and empty.
  Result<MediaEvent> get_event();
  // Wakes every waiter; events queued before stay available.
  void shutdown();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Result<MediaEvent>> events_;
  bool shut_down_ = false;
};

}  // namespace platform::media
