/*
 * Implements display lookup and the error text of the monitor layer. Each lookup asks the X server
 * for the current monitor list again. A Monitor keeps only a position, and that position is
 * checked against the list as it stands at each call. from_index takes a 1-based index, from_point
 * keeps the position the list reports for a point, and device_name reads the name stored at the
 * position.
 */
#include "capture/src/monitor.hpp"

#include "platform/x11/monitors.hpp"

namespace monitor {

std::string Error::message() const {
  switch (kind_) {
    case Kind::NotFound:
      return "Failed to find monitor";
    case Kind::IndexIsLowerThanOne:
      return "Monitor index is lower than one";
    case Kind::FailedToGetMonitorInfo:
      return "Failed to get monitor info";
    case Kind::FailedToConvertWindowsString:
      return "Failed to convert windows string: " + inner_;
    case Kind::WindowsError:
      return "Windows API error: " + inner_;
  }
  return {};
}

std::string Error::debug() const {
  switch (kind_) {
    case Kind::NotFound:
      return "NotFound";
    case Kind::IndexIsLowerThanOne:
      return "IndexIsLowerThanOne";
    case Kind::FailedToGetMonitorInfo:
      return "FailedToGetMonitorInfo";
    case Kind::FailedToConvertWindowsString:
      return "FailedToConvertWindowsString(\"" + inner_ + "\")";
    case Kind::WindowsError:
      return "WindowsError(\"" + inner_ + "\")";
  }
  return {};
}

std::expected<Monitor, Error> Monitor::from_index(const platform::x11::Connection& connection,
                                                  std::size_t index) {
  // Zero is rejected before any query because index - 1 would wrap around to the largest size_t.
  if (index == 0) return std::unexpected(Error::index_is_lower_than_one());
  auto monitors = platform::x11::list_monitors(connection);
  if (!monitors) return std::unexpected(Error::windows_error(monitors.error().message));
  // Example with two monitors: index 2 gives 1, which is less than 2 and accepted; index 3 gives
  // 2, which is not less than 2, so not_found.
  if (index - 1 >= monitors->size()) return std::unexpected(Error::not_found());
  // Stores the 1-based index itself, not index - 1.
  return Monitor(index);
}

std::expected<Monitor, Error> Monitor::from_point(const platform::x11::Connection& connection,
                                                  std::int32_t x, std::int32_t y) {
  auto monitors = platform::x11::list_monitors(connection);
  if (!monitors) return std::unexpected(Error::windows_error(monitors.error().message));
  const std::optional<std::size_t> position =
      platform::x11::monitor_position_at_point(*monitors, x, y);
  if (!position) return std::unexpected(Error::not_found());
  return Monitor(*position);
}

std::expected<std::string, Error> Monitor::device_name(
    const platform::x11::Connection& connection) const {
  auto monitors = platform::x11::list_monitors(connection);
  // Unlike the lookups above, a failed listing here drops the server's message and reports
  // failed_to_get_monitor_info.
  if (!monitors) return std::unexpected(Error::failed_to_get_monitor_info());
  std::optional<platform::x11::MonitorInfo> info = platform::x11::monitor_at(*monitors, position_);
  if (!info) return std::unexpected(Error::failed_to_get_monitor_info());
  return std::move(info->name);
}

}  // namespace monitor
