/*
 * Renders d3d11::Error as text and creates the capture device: a media system with x264 options, a
 * video device from it, and an empty context.
 */
#include "capture/src/d3d11.hpp"

#include "platform/media/x264_transform.hpp"

namespace d3d11 {

std::string Error::message() const {
  switch (kind_) {
    case Kind::FeatureLevelNotSatisfied:
      return "Failed to create DirectX device with the recommended feature levels";
    case Kind::WindowsError:
      return "Windows API Error: " + platform_text_;
  }
  // Reached only for a value outside the two kinds.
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

std::expected<D3dDevice, Error> create_d3d_device(bool video_support) {
  // Four slice threads keep a 1080p picture well inside one frame time without taking every
  // core of the machine.
  auto media = std::make_shared<platform::media::LiveMediaSystem>(
      platform::media::X264Options{.threads = 4, .preset = {}, .vbv_buffer_frames = 1});
  auto video = media->create_device({.video_support = video_support});
  // Any media failure becomes WindowsError carrying the media error's message; this path never
  // yields FeatureLevelNotSatisfied.
  if (!video) return std::unexpected(Error::windows_error(video.error().message));
  return D3dDevice{std::make_shared<Device>(Device{std::move(media), std::move(*video)}),
                   std::make_shared<DeviceContext>()};
}

}  // namespace d3d11
