#pragma once

#include <condition_variable>

#include "src/bin/encoder_state.hpp"
#include "src/error.hpp"

namespace app {

// The loop of the thread "frame-mailbox-pacer": submits the waiting frame once only the pacing
// interval held it back, and sleeps until then or until woken. Ends with success when the
// encoder finishes or another thread failed.
Result<void> run_pacer(SharedEncoderState& shared, std::condition_variable& state_changed);

}  // namespace app
