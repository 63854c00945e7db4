#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/media/device.hpp"
#include "platform/media/media_system.hpp"

// The device on which the capture, the conversion to NV12 and the encoder run. On this
// platform frames live in memory, so the "device" is a CPU device.
namespace d3d11 {

// The media backend and its device: the conversion builds its video processor and surfaces on
// `video`, and the encoder is found through `media`. The capture layer only hands them on.
struct Device {
  std::shared_ptr<platform::media::MediaSystem> media;
  std::shared_ptr<platform::media::Device> video;
};
// The CPU device has no immediate context of its own; the type keeps the calls' shape.
class DeviceContext {};

// A device and its immediate context, shared by the capture session and its handler.
struct D3dDevice {
  std::shared_ptr<Device> device;
  std::shared_ptr<DeviceContext> context;
};

class Error {
 public:
  enum class Kind { FeatureLevelNotSatisfied, WindowsError };

  static Error feature_level_not_satisfied() { return Error(Kind::FeatureLevelNotSatisfied, {}); }
  // `platform_text`: the platform's own description of the failure.
  static Error windows_error(std::string platform_text) {
    return Error(Kind::WindowsError, std::move(platform_text));
  }

  Kind kind() const { return kind_; }
  std::string message() const;
  // The variant's name, with its inner value for the carrying variant.
  std::string debug() const;

 private:
  Error(Kind kind, std::string platform_text)
      : kind_(kind), platform_text_(std::move(platform_text)) {}
  Kind kind_;
  std::string platform_text_;
};

// The capture's device has BGRA support only; the helper's probe asks for video support too.
std::expected<D3dDevice, Error> create_d3d_device(bool video_support = false);

}  // namespace d3d11
