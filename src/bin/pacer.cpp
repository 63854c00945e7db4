/*
 * Runs the pacer loop, holding the encoder-state lock except while it waits on state_changed. It
 * waits without a deadline, waits until a future deadline, or polls the mailbox once the deadline
 * has passed and submits the frame that comes back.
 */
#include "src/bin/pacer.hpp"

#include <chrono>

namespace app {

Result<void> run_pacer(SharedEncoderState& shared, std::condition_variable& state_changed) {
  auto locked = lock_encoder_state(shared);
  if (!locked) return std::unexpected(locked.error());
  EncoderStateLock& state = *locked;
  if (state->finishing) return {};
  for (;;) {
    if (state->thread_error) return {};
    const auto now = std::chrono::steady_clock::now();
    const auto deadline = state->mailbox.deadline();
    // waited stays false only on the poll path, where the lock was never released, so breakage is
    // checked only after a wait.
    bool waited = true;
    if (!deadline) {
      state_changed.wait(state.raw());
    } else if (*deadline > now) {
      state_changed.wait_until(state.raw(), *deadline);
    } else {
      waited = false;
      if (auto action = state->mailbox.poll(now); action && action->is_submit()) {
        if (auto submitted = state->submit(std::move(action->frame)); !submitted) {
          return submitted;
        }
      }
    }
    if (waited && state.broken()) return fail("encoder state lock poisoned");
    if (state->finishing) return {};
  }
}

}  // namespace app
