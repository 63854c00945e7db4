/*
 * Defines the error returned when a capture session cannot be set up or started: a kind plus, for
 * two kinds, extra data. The constructor is private, so every value comes from the static
 * factories. These set directx_ only for DirectXError and platform_text_ only for WindowsError.
 * message and debug depend on that pairing when they append the inner value.
 */
#pragma once

#include <optional>
#include <string>

#include "capture/src/d3d11.hpp"

namespace graphics_capture_api {

// Why a capture session could not be set up or started.
class Error {
 public:
  enum class Kind {
    Unsupported,
    CursorConfigUnsupported,
    BorderConfigUnsupported,
    AlreadyStarted,
    DirectXError,
    WindowsError,
  };

  static Error unsupported() { return Error(Kind::Unsupported); }
  static Error cursor_config_unsupported() { return Error(Kind::CursorConfigUnsupported); }
  static Error border_config_unsupported() { return Error(Kind::BorderConfigUnsupported); }
  static Error already_started() { return Error(Kind::AlreadyStarted); }
  static Error directx_error(d3d11::Error inner) {
    Error error(Kind::DirectXError);
    error.directx_.emplace(std::move(inner));
    return error;
  }
  static Error windows_error(std::string platform_text) {
    Error error(Kind::WindowsError);
    error.platform_text_ = std::move(platform_text);
    return error;
  }

  Kind kind() const { return kind_; }
  std::string message() const;
  std::string debug() const;

 private:
  explicit Error(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<d3d11::Error> directx_;
  std::string platform_text_;
};

}  // namespace graphics_capture_api
