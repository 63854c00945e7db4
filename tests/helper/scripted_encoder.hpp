/*
 * ScriptedRig builds a ScriptedMedia from a script, a device over it, and a FrameOutput that owns
 * a MemoryWriter, keeping a raw pointer to that writer so frames() can parse what was written.
 * Every encoder from create() shares the rig's device, output and keyframe flag, and the count
 * helpers search the media's recorded call log. take_surface, pending_input and hand_over stand in
 * for the capture callback: under the encoder state lock they build the converter on first use,
 * take a pooled surface and pass a converted frame through the mailbox. hand_over notifies waiters
 * only after the lock is released, and inspect reads the state under the lock.
 */
#pragma once

// A HardwareEncoder over the scripted media backend, with its frames caught in memory.

#include <atomic>
#include <memory>

#include "platform/media/scripted_media.hpp"
#include "src/bin/encoder_state.hpp"
#include "src/bin/hardware_encoder.hpp"
#include "tests/helper/encoder_rig.hpp"

namespace encoder_rig {

struct ScriptedRig {
  explicit ScriptedRig(platform::media::MediaScript script = {})
      : media(std::make_shared<platform::media::ScriptedMedia>(std::move(script))),
        device(device_over(media)) {
    // The pointer is taken before ownership moves into the FrameOutput, and it stays valid only
    // while that output holds the writer.
    auto writer_owned = std::make_unique<MemoryWriter>();
    writer = writer_owned.get();
    output = std::make_shared<app::FrameOutput>(std::move(writer_owned));
  }

  Result<app::HardwareEncoder> create(std::uint32_t fps = 30, std::uint32_t width = 64,
                                      std::uint32_t height = 48) {
    // Each call gets a new DeviceContext but the rig's device, keyframe flag and output, so frames
    // from every encoder land in the same writer.
    return app::HardwareEncoder::create(device, std::make_shared<d3d11::DeviceContext>(), width,
                                        height, fps, 500000, keyframe, output);
  }

  std::size_t count_calls(const std::string& prefix) const {
    std::size_t n = 0;
    // rfind at position 0 is a starts-with test, and the bool adds 0 or 1, so the prefix
    // "set_codec_value" counts every setting call, whatever its property.
    for (const auto& call : media->calls()) n += call.rfind(prefix, 0) == 0;
    return n;
  }

  std::size_t count_exact(const std::string& call) const {
    // The log is held in a local so that begin and end come from one sequence.
    const auto calls = media->calls();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
  }

  std::vector<webrtc_source::LiveFrame> frames() const { return read_frames(writer->bytes()); }

  std::shared_ptr<platform::media::ScriptedMedia> media;
  std::shared_ptr<d3d11::Device> device;
  std::shared_ptr<std::atomic<bool>> keyframe = std::make_shared<std::atomic<bool>>(false);
  MemoryWriter* writer = nullptr;
  std::shared_ptr<app::FrameOutput> output;
};

// Builds the converter on first use and takes a surface from its pool, as the capture callback
// does; the caller holds the lock.
inline app::GpuSurface take_surface(app::EncoderState& state) {
  if (!state.converter) {
    // The converter's input and output sizes are both the state's width and height, so no scaling
    // takes place.
    auto built = app::GpuConverter::build(state.device, state.width, state.height, state.width,
                                          state.height, state.fps);
    EXPECT_TRUE(built.has_value());
    state.converter = std::move(*built);
  }
  // A surface must be free when this runs, because front() on an empty deque is undefined.
  app::GpuSurface surface = std::move(state.converter->free_surfaces.front());
  state.converter->free_surfaces.pop_front();
  return surface;
}

inline app::PendingInput pending_input(app::EncoderState& state) {
  // Both clocks are read at the moment of the call, and the last field is left empty.
  return app::PendingInput{take_surface(state), std::chrono::steady_clock::now(),
                           std::chrono::system_clock::now(), std::nullopt};
}

// Hands one converted frame to the mailbox, as the capture callback does.
inline Result<void> hand_over(app::HardwareEncoder& encoder) {
  Result<void> result;
  {
    auto locked = app::lock_encoder_state(encoder.state());
    // A failed lock returns its error before any state is touched and without notifying.
    if (!locked) return std::unexpected(locked.error());
    app::EncoderState& state = **locked;
    // frame_converted works out the mailbox transition and apply carries it out. The closing brace
    // releases the lock so that threads woken below can take it at once.
    result = state.apply(
        state.mailbox.frame_converted(pending_input(state), std::chrono::steady_clock::now()));
  }
  encoder.state_changed().notify_all();
  return result;
}

// Reads the state under its lock.
template <class F>
auto inspect(app::HardwareEncoder& encoder, F read) {
  auto locked = app::lock_encoder_state(encoder.state());
  EXPECT_TRUE(locked.has_value());
  // EXPECT_TRUE does not end the test, so read runs on the locked state only when the lock
  // succeeded.
  return read(**locked);
}

}  // namespace encoder_rig
