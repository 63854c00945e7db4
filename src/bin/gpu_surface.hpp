#pragma once

#include "platform/media/image.hpp"

namespace app {

// One NV12 surface of the pool, the size of the encoded picture. The conversion writes into it
// and the encoder reads it as it is; it goes back to the pool when the encoder is done with it.
struct GpuSurface {
  platform::media::Nv12Surface texture;
};

}  // namespace app
