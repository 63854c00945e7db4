#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/media/media_event_queue.hpp"
#include "src/bin/encoder_state.hpp"
#include "src/bin/frame_output.hpp"
#include "src/error.hpp"

namespace app {

// The loop of the thread "media-foundation-output": answers the transform's events (input
// requests feed the mailbox, outputs are matched with their inputs and written as frames) until
// the encoder finishes or something fails.
Result<void> run_encoder_events(SharedEncoderState& shared, std::condition_variable& state_changed,
                                std::shared_ptr<platform::media::MediaEventQueue> events,
                                std::shared_ptr<FrameOutput> output);

// An encoder output in Annex B form: start-code output as it is, 4-byte length-prefixed units
// rewritten with start codes.
Result<std::vector<std::uint8_t>> annex_b_payload(std::span<const std::uint8_t> bytes);

}  // namespace app
