#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/media/device.hpp"
#include "platform/media/encoder_transform.hpp"
#include "src/bin/gpu_converter.hpp"
#include "src/bin/pending_input.hpp"
#include "src/error.hpp"
#include "src/frame_mailbox.hpp"

namespace app {

using FrameMailbox = windows_encoder::FrameMailbox<PendingInput>;
using MailboxActions = FrameMailbox::Actions;

// Everything the capture callback, the event thread and the pacing thread share; touched only
// under the encoder-state mutex.
struct EncoderState {
  EncoderState(FrameMailbox mailbox, std::shared_ptr<platform::media::Device> device,
               std::unique_ptr<platform::media::EncoderTransform> transform,
               std::shared_ptr<std::atomic<bool>> keyframe_requested, std::uint32_t width,
               std::uint32_t height, std::uint32_t fps, std::uint32_t output_buffer_size,
               bool provides_samples);

  // Carries out the mailbox's actions in order; the first failure drops the rest.
  Result<void> apply(MailboxActions actions);
  // Puts a surface back at the end of the pool.
  Result<void> recycle(GpuSurface surface);
  // Hands one frame to the transform, forcing a keyframe when one was asked for.
  Result<void> submit(PendingInput input);

  // Frames submitted and not yet output, oldest first.
  std::deque<PendingInput> pending_inputs;
  std::optional<GpuConverter> converter;
  std::optional<std::string> thread_error;
  FrameMailbox mailbox;
  std::shared_ptr<platform::media::Device> device;
  std::unique_ptr<platform::media::EncoderTransform> transform;
  std::shared_ptr<std::atomic<bool>> keyframe_requested;
  platform::media::MediaTime frame_duration;
  platform::media::MediaTime next_sample_time{0};
  std::uint64_t encoded_frames = 0;
  std::size_t encoder_max_depth = 0;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t fps;
  std::uint32_t output_buffer_size;
  bool provides_samples;
  bool finishing = false;
  bool drained = false;
};

// The encoder-state mutex with the state it guards. A thread that unwinds by an exception while
// holding the lock leaves the broken mark set for good.
class SharedEncoderState {
 public:
  explicit SharedEncoderState(EncoderState state) : state_(std::move(state)) {}
  SharedEncoderState(const SharedEncoderState&) = delete;
  SharedEncoderState& operator=(const SharedEncoderState&) = delete;

 private:
  friend class EncoderStateLock;
  friend Result<class EncoderStateLock> lock_encoder_state(SharedEncoderState& shared);
  friend void record_thread_error(SharedEncoderState& shared, std::condition_variable& changed,
                                  const Result<void>& result);

  std::mutex mutex_;
  bool broken_ = false;  // guarded by mutex_
  EncoderState state_;
};

// A held lock on the encoder state.
class EncoderStateLock {
 public:
  EncoderStateLock(EncoderStateLock&& other) noexcept = default;
  EncoderStateLock& operator=(EncoderStateLock&&) = delete;
  ~EncoderStateLock();

  EncoderState& operator*() const { return shared_->state_; }
  EncoderState* operator->() const { return &shared_->state_; }
  // For waiting on the condition variable that goes with the mutex.
  std::unique_lock<std::mutex>& raw() { return lock_; }
  // Set by a thread that failed while it held the lock; read after a wait.
  bool broken() const { return shared_->broken_; }
  void unlock() { lock_.unlock(); }

 private:
  friend Result<EncoderStateLock> lock_encoder_state(SharedEncoderState& shared);
  EncoderStateLock(SharedEncoderState& shared, std::unique_lock<std::mutex> lock)
      : shared_(&shared), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}

  SharedEncoderState* shared_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

// Locks the state; fails with "encoder state lock poisoned" once the broken mark is set.
Result<EncoderStateLock> lock_encoder_state(SharedEncoderState& shared);

// Reports and records the failure of an encoder thread and wakes the waiters; a success does
// nothing.
void record_thread_error(SharedEncoderState& shared, std::condition_variable& changed,
                         const Result<void>& result);

}  // namespace app
