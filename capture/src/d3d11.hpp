#pragma once

#include <expected>
#include <memory>
#include <string>

// The device on which the capture, the conversion to NV12 and the encoder run. On this
// platform frames live in memory, so the "device" is a CPU device.
namespace d3d11 {

// Stand-in until the CPU media device is wired in: the encoder side gives these their
// contents (the device's surfaces and video processor). The capture layer only hands them on.
class Device {};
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

std::expected<D3dDevice, Error> create_d3d_device();

}  // namespace d3d11
