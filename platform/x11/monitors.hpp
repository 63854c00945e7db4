#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/x11/connection.hpp"
#include "src/error.hpp"

namespace platform::x11 {

struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool contains(std::int32_t px, std::int32_t py) const {
    return px >= x && py >= y && static_cast<std::int64_t>(px) < x + static_cast<std::int64_t>(width) &&
           static_cast<std::int64_t>(py) < y + static_cast<std::int64_t>(height);
  }
  bool overlaps(const Rect& other) const {
    return std::int64_t{x} < other.x + std::int64_t{other.width} &&
           std::int64_t{other.x} < x + std::int64_t{width} &&
           std::int64_t{y} < other.y + std::int64_t{other.height} &&
           std::int64_t{other.y} < y + std::int64_t{height};
  }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// The mode a monitor's first output currently shows.
struct DisplayMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_millihertz = 0;  // 0 when the mode carries no timing
};

struct MonitorInfo {
  std::string name;                          // RandR's name, e.g. "DP-1"; "screen" for the root
  std::optional<std::string> friendly_name;  // the product name from the display's EDID
  Rect bounds;                               // in root-window coordinates
  DisplayMode mode;
  bool primary = false;
};

// Every monitor in RandR's order; a display is named by its 1-based position in this list.
// When RandR lists nothing (or is missing), the whole root window is the one monitor.
Result<std::vector<MonitorInfo>> list_monitors(const Connection& connection);

// The monitor at a 1-based position; nullopt when position is 0 or past the last one.
std::optional<MonitorInfo> monitor_at(const std::vector<MonitorInfo>& monitors,
                                      std::size_t position);

// The monitor RandR calls `name`; nullopt when there is none of that name (any more).
std::optional<MonitorInfo> monitor_named(const std::vector<MonitorInfo>& monitors,
                                         std::string_view name);

// The 1-based position of the first monitor that holds the root point; nullopt when none does.
std::optional<std::size_t> monitor_position_at_point(const std::vector<MonitorInfo>& monitors,
                                                     std::int32_t x, std::int32_t y);

// The display product name (descriptor 0xFC) of an EDID block, if it has one.
std::optional<std::string> edid_product_name(std::string_view edid);

}  // namespace platform::x11
