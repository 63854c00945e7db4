#pragma once

#include <memory>
#include <vector>

#include "platform/media/device.hpp"
#include "platform/media/encoder_transform.hpp"

namespace platform::media {

struct DeviceOptions {
  bool video_support = false;  // the probe asks for it; the capture does not
};

// The entry to a media backend: the device for conversion and the H.264 encoders that take
// NV12 input.
class MediaSystem {
 public:
  virtual ~MediaSystem() = default;
  virtual Result<std::shared_ptr<Device>> create_device(const DeviceOptions& options) = 0;
  // Best first; empty when there is none. An entry may be empty.
  virtual std::vector<std::unique_ptr<EncoderActivation>> enumerate_h264_encoders() = 0;
};

}  // namespace platform::media
