#pragma once

#include <functional>

#include "capture/src/d3d11.hpp"
#include "capture/src/graphics_capture_api.hpp"
#include "src/bin/config.hpp"
#include "src/error.hpp"

// Where the helper's capture handler and hardware encoder join the start-up.
namespace app {

// Runs the capture with the capture handler on the calling thread; returns when it has ended.
Result<void> start_capture(graphics_capture_api::CaptureSettings<Config> settings);

// Opens a test encoder (1920 by 1080, 30 frames per second, 8000000 bits per second) on the
// probe's device, calls `while_open` and closes the encoder again.
Result<void> open_probe_encoder(const d3d11::D3dDevice& device,
                                const std::function<void()>& while_open);

}  // namespace app
