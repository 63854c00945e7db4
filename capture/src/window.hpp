#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/x11/connection.hpp"
#include "platform/x11/windows.hpp"

// Top-level windows a user may capture.
namespace window {

class Error {
 public:
  enum class Kind { FailedToConvertWindowsString, WindowsError };

  // `decoding_text`: what was wrong with the window's text.
  static Error failed_to_convert_windows_string(std::string decoding_text) {
    return Error(Kind::FailedToConvertWindowsString, std::move(decoding_text));
  }
  static Error windows_error(std::string platform_text) {
    return Error(Kind::WindowsError, std::move(platform_text));
  }

  Kind kind() const { return kind_; }
  std::string message() const;
  std::string debug() const;

 private:
  Error(Kind kind, std::string inner) : kind_(kind), inner_(std::move(inner)) {}
  Kind kind_;
  std::string inner_;
};

// The text of a window name that cannot be decoded.
inline constexpr const char* kDecodingErrorText = "invalid utf-16: lone surrogate found";

// One top-level window, held by its id. A plain value: it owns nothing.
class Window {
 public:
  explicit constexpr Window(platform::x11::WindowId handle) : handle_(handle) {}

  // The capturable windows in the window manager's order.
  static std::expected<std::vector<Window>, Error> enumerate(
      const platform::x11::Connection& connection);
  // The capturable windows with what the X server says of them, in the same order.
  static std::expected<std::vector<platform::x11::WindowInfo>, Error> enumerate_described(
      const platform::x11::Connection& connection);

  // UTF-8. A window without a name, or one that went away, has the empty title.
  std::expected<std::string, Error> title(const platform::x11::Connection& connection) const;
  // Visible, not a tool window, not one of this process's own. Never fails.
  bool is_valid(const platform::x11::Connection& connection) const;

  platform::x11::WindowId handle() const { return handle_; }
  friend bool operator==(const Window&, const Window&) = default;

 private:
  platform::x11::WindowId handle_;
};

}  // namespace window
