/*
 * Implements window lookup and the error text of the window layer on top of the X window helpers.
 * enumerate reduces the described list to bare ids and keeps the same order. title and is_valid
 * ask the server about the one stored id on each call, so their answers follow the window's
 * current state.
 */
#include "capture/src/window.hpp"

#include <array>

namespace window {

std::string Error::message() const {
  switch (kind_) {
    case Kind::FailedToConvertWindowsString:
      return "Failed to convert windows string from UTF-16: " + inner_;
    case Kind::WindowsError:
      return "Windows API error: " + inner_;
  }
  return {};
}

std::string Error::debug() const {
  switch (kind_) {
    case Kind::FailedToConvertWindowsString:
      return "FailedToConvertWindowsString(\"" + inner_ + "\")";
    case Kind::WindowsError:
      return "WindowsError(\"" + inner_ + "\")";
  }
  return {};
}

std::expected<std::vector<platform::x11::WindowInfo>, Error> Window::enumerate_described(
    const platform::x11::Connection& connection) {
  auto windows = platform::x11::list_pickable_windows(connection);
  // Only the helper's message text is kept, wrapped as a windows_error.
  if (!windows) return std::unexpected(Error::windows_error(windows.error().message));
  return std::move(*windows);
}

std::expected<std::vector<Window>, Error> Window::enumerate(
    const platform::x11::Connection& connection) {
  auto described = enumerate_described(connection);
  if (!described) return std::unexpected(described.error());
  std::vector<Window> windows;
  // Space is reserved up front because exactly one Window is made per described entry.
  windows.reserve(described->size());
  for (const auto& info : *described) windows.emplace_back(info.id);
  return windows;
}

std::expected<std::string, Error> Window::title(
    const platform::x11::Connection& connection) const {
  std::optional<platform::x11::WindowInfo> info = platform::x11::describe_window(connection, handle_);
  // A window the server cannot describe gets the empty title, not an error.
  if (!info) return std::string();
  // A described window whose title could not be decoded yields an error that carries
  // kDecodingErrorText.
  if (!info->title) return std::unexpected(Error::failed_to_convert_windows_string(kDecodingErrorText));
  return std::move(*info->title);
}

bool Window::is_valid(const platform::x11::Connection& connection) const {
  // Delegates entirely to the X helper; there is no error path.
  return platform::x11::is_pickable_window(connection, handle_);
}

}  // namespace window
