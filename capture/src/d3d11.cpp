#include "capture/src/d3d11.hpp"

namespace d3d11 {

std::string Error::message() const {
  switch (kind_) {
    case Kind::FeatureLevelNotSatisfied:
      return "Failed to create DirectX device with the recommended feature levels";
    case Kind::WindowsError:
      return "Windows API Error: " + platform_text_;
  }
  return {};
}

std::string Error::debug() const {
  switch (kind_) {
    case Kind::FeatureLevelNotSatisfied:
      return "FeatureLevelNotSatisfied";
    case Kind::WindowsError:
      return "WindowsError(\"" + platform_text_ + "\")";
  }
  return {};
}

std::expected<D3dDevice, Error> create_d3d_device() {
  return D3dDevice{std::make_shared<Device>(), std::make_shared<DeviceContext>()};
}

}  // namespace d3d11
