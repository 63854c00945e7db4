#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "platform/x11/connection.hpp"

// Displays, named by their 1-based position in the X server's monitor list. The source listing
// shows the same number as a display's id, so a listed id picks that display.
namespace monitor {

class Error {
 public:
  enum class Kind {
    NotFound,
    IndexIsLowerThanOne,
    FailedToGetMonitorInfo,
    FailedToConvertWindowsString,
    WindowsError,
  };

  static Error not_found() { return Error(Kind::NotFound, {}); }
  static Error index_is_lower_than_one() { return Error(Kind::IndexIsLowerThanOne, {}); }
  static Error failed_to_get_monitor_info() { return Error(Kind::FailedToGetMonitorInfo, {}); }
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

// One display. A plain value: it owns nothing.
class Monitor {
 public:
  // The display at a 1-based position of the monitor list.
  static std::expected<Monitor, Error> from_index(const platform::x11::Connection& connection,
                                                  std::size_t index);
  // The first display that holds the root-window point; no nearest display is looked for.
  static std::expected<Monitor, Error> from_point(const platform::x11::Connection& connection,
                                                  std::int32_t x, std::int32_t y);

  // The server's name of the display (RandR's output name, or "screen" for the whole root).
  std::expected<std::string, Error> device_name(const platform::x11::Connection& connection) const;

  std::size_t position() const { return position_; }
  friend bool operator==(const Monitor&, const Monitor&) = default;

 private:
  explicit Monitor(std::size_t position) : position_(position) {}
  std::size_t position_;
};

}  // namespace monitor
