#include "src/bin/capture_start.hpp"

namespace app {

// The hardware encoder is not part of this program yet: say so instead of pretending to encode.
Result<void> start_capture(graphics_capture_api::CaptureSettings<Config>) {
  return fail("encoder not available");
}

Result<void> open_probe_encoder(const d3d11::D3dDevice&) { return fail("encoder not available"); }

}  // namespace app
