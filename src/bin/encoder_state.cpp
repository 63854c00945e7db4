#include "src/bin/encoder_state.hpp"

#include <algorithm>
#include <utility>

#include "src/bin/status_line.hpp"

namespace app {

// frame_duration counts ten million ticks per second: at 30 fps it is 10'000'000 / 30 = 333333. An
// fps of 0 is treated as 1 so the division never divides by zero.
EncoderState::EncoderState(FrameMailbox mailbox, std::shared_ptr<platform::media::Device> device,
                           std::unique_ptr<platform::media::EncoderTransform> transform,
                           std::shared_ptr<std::atomic<bool>> keyframe_requested,
                           std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                           std::uint32_t output_buffer_size, bool provides_samples)
    : mailbox(std::move(mailbox)),
      device(std::move(device)),
      transform(std::move(transform)),
      keyframe_requested(std::move(keyframe_requested)),
      frame_duration(10'000'000 / std::max<std::uint32_t>(fps, 1)),
      width(width),
      height(height),
      fps(fps),
      output_buffer_size(output_buffer_size),
      provides_samples(provides_samples) {}

Result<void> EncoderState::apply(MailboxActions actions) {
  for (auto& action : actions) {
    // A submit action hands its frame to the transform; any other action returns the frame's
    // surface to the pool.
    Result<void> done = action.is_submit() ? submit(std::move(action.frame))
                                           : recycle(std::move(action.frame.surface));
    // Actions not yet carried out go away with the list, and their surfaces with them.
    if (!done) return done;
  }
  return {};
}

Result<void> EncoderState::recycle(GpuSurface surface) {
  if (!converter) return fail("GPU converter is unavailable");
  converter->free_surfaces.push_back(std::move(surface));
  return {};
}

Result<void> EncoderState::submit(PendingInput input) {
  using platform::media::CodecProperty;
  // One exchange takes every request made since the last submission: they force one keyframe.
  if (keyframe_requested->exchange(false, std::memory_order_acq_rel)) {
    // If forcing a keyframe fails, the surface is recycled before the error is returned, so the
    // pool keeps it.
    auto forced = transform->set_codec_value(CodecProperty::force_keyframe, true);
    if (!forced) {
      if (auto back = recycle(std::move(input.surface)); !back) return back;
      return forced;
    }
    print_status_line("encoder_control request=keyframe accepted=true");
  }
  // The sample shares the surface's pixels: nothing is copied.
  platform::media::InputSample sample{input.surface.texture.share(), next_sample_time,
                                      frame_duration};
  // The sample time advances by one frame duration per submission, whatever the transform answers.
  next_sample_time += frame_duration;
  if (auto accepted = transform->process_input(std::move(sample)); !accepted) {
    if (auto back = recycle(std::move(input.surface)); !back) return back;
    return accepted;
  }
  ++encoded_frames;
  // submitted_at marks the hand-off. fetch_output uses it to split the mailbox wait from the
  // transform time.
  input.submitted_at = std::chrono::steady_clock::now();
  pending_inputs.push_back(std::move(input));
  // encoder_max_depth records the most frames that were in the transform at once.
  encoder_max_depth = std::max(encoder_max_depth, pending_inputs.size());
  return {};
}

// The count of uncaught exceptions is compared with the count at construction, so only an
// exception thrown while this lock was alive marks the state broken.
EncoderStateLock::~EncoderStateLock() {
  // An exception leaving a scope that holds the lock may have left the state half changed.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) shared_->broken_ = true;
}

Result<EncoderStateLock> lock_encoder_state(SharedEncoderState& shared) {
  std::unique_lock lock(shared.mutex_);
  // Once broken_ is set, every later lock attempt fails.
  if (shared.broken_) return fail("encoder state lock poisoned");
  return EncoderStateLock(shared, std::move(lock));
}

void record_thread_error(SharedEncoderState& shared, std::condition_variable& changed,
                         const Result<void>& result) {
  if (result) return;
  print_status_line("error: encoder thread failed: " + result.error().message);
  {
    std::lock_guard lock(shared.mutex_);
    // This lock skips the broken check. If the state is already broken, the stored message is left
    // as it is.
    if (!shared.broken_) shared.state_.thread_error = result.error().message;
  }
  // The waiters are woken after the mutex is released.
  changed.notify_all();
}

}  // namespace app
