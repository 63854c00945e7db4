/*
 * Connects start-up to the capture handler and the encoder: start_capture runs Capture through the
 * capture API and flattens its error to a message, and open_probe_encoder only checks that an
 * encoder can be created.
 */
#include "src/bin/capture_start.hpp"

#include <atomic>
#include <memory>

#include "src/bin/capture.hpp"
#include "src/bin/hardware_encoder.hpp"

namespace app {

Result<void> start_capture(graphics_capture_api::CaptureSettings<Config> settings) {
  auto captured = Capture::start(std::move(settings));
  if (!captured) return fail(captured.error().message());
  return {};
}

Result<void> open_probe_encoder(const d3d11::D3dDevice& device,
                                const std::function<void()>& while_open) {
  // Nothing reads the probe's standard output, and it is never given a frame.
  auto encoder = HardwareEncoder::create(device.device, device.context, 1920, 1080, 30, 8000000,
                                         std::make_shared<std::atomic<bool>>(false));
  if (!encoder) return std::unexpected(encoder.error());
  // The encoder is still open here and closes when the function returns.
  while_open();
  return {};
}

}  // namespace app
