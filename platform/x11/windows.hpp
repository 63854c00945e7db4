#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/x11/connection.hpp"
#include "platform/x11/monitors.hpp"
#include "src/error.hpp"

namespace platform::x11 {

struct WindowInfo {
  WindowId id = 0;
  // UTF-8; empty when the window has no name. nullopt when its name cannot be decoded.
  std::optional<std::string> title;
  Rect bounds;            // the window's inside, in root-window coordinates
  bool viewable = false;  // mapped, and every ancestor mapped too
  bool tool = false;      // a typed window that is neither a normal window nor a dialog
  std::optional<std::uint32_t> pid;
};

// The top-level (client) windows: the window manager's _NET_CLIENT_LIST in its order when it
// publishes one; otherwise the root's mapped children bottom to top, each replaced by the
// client window inside it (the one carrying WM_STATE) when a window manager framed it.
Result<std::vector<WindowId>> list_top_level_windows(const Connection& connection);

// Describes many windows with one round trip; a window that no longer exists gives nullopt.
std::vector<std::optional<WindowInfo>> describe_windows(const Connection& connection,
                                                        std::span<const WindowId> windows);
std::optional<WindowInfo> describe_window(const Connection& connection, WindowId window);

// Whether a user may pick the window: viewable, not a tool window, and not one of this
// process's own windows (a window whose owner is unknown counts as another process's).
bool is_pickable(const WindowInfo& window, std::uint32_t own_pid);

// The pickable top-level windows, in `list_top_level_windows` order.
Result<std::vector<WindowInfo>> list_pickable_windows(const Connection& connection);

// Whether `window` is a pickable top-level window right now (false for any other number).
bool is_pickable_window(const Connection& connection, WindowId window);

// The file name of the program that runs `pid`: the base name of /proc/PID/exe, else its
// /proc/PID/comm. nullopt when the process cannot be looked at.
std::optional<std::string> program_name(std::uint32_t pid);

// Text helpers for window names.
bool is_valid_utf8(std::string_view text);
std::string latin1_to_utf8(std::string_view text);

}  // namespace platform::x11
