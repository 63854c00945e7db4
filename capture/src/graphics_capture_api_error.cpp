/*
 * Turns a session setup Error into text. message gives a sentence for the user, appending the
 * wrapped d3d11 error's message or the stored platform text. debug gives the kind's name, with
 * that inner value in parentheses. The trailing empty return is reached only for a value outside
 * the enum.
 */
#include "capture/src/graphics_capture_api_error.hpp"

namespace graphics_capture_api {

std::string Error::message() const {
  switch (kind_) {
    case Kind::Unsupported:
      return "Graphics capture API is not supported";
    case Kind::CursorConfigUnsupported:
      return "Graphics capture API toggling cursor capture is not supported";
    case Kind::BorderConfigUnsupported:
      return "Graphics capture API toggling border capture is not supported";
    case Kind::AlreadyStarted:
      return "Already started";
    case Kind::DirectXError:
      // directx_ is set whenever the kind is DirectXError, because directx_error is the only
      // factory that makes this kind.
      return "DirectX error: " + directx_->message();
    case Kind::WindowsError:
      return "Windows API error: " + platform_text_;
  }
  return {};
}

std::string Error::debug() const {
  switch (kind_) {
    case Kind::Unsupported:
      return "Unsupported";
    case Kind::CursorConfigUnsupported:
      return "CursorConfigUnsupported";
    case Kind::BorderConfigUnsupported:
      return "BorderConfigUnsupported";
    case Kind::AlreadyStarted:
      return "AlreadyStarted";
    case Kind::DirectXError:
      return "DirectXError(" + directx_->debug() + ")";
    case Kind::WindowsError:
      return "WindowsError(\"" + platform_text_ + "\")";
  }
  return {};
}

}  // namespace graphics_capture_api
