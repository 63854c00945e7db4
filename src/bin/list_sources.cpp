/*
 * Builds and prints the listing of capturable displays and windows of an X server. list_displays
 * turns each monitor with a nonzero mode into a numbered display. list_windows keeps windows at
 * least 120 by 80 that belong to another process with a known program name and have a title.
 * source_listing joins both through sources_json, and list_sources opens the connection, adds a
 * line feed and writes the result in one fwrite followed by a flush.
 */
#include "src/bin/list_sources.hpp"

#include <unistd.h>

#include <cstdio>
#include <vector>

#include "capture/src/monitor.hpp"
#include "capture/src/window.hpp"
#include "platform/x11/monitors.hpp"
#include "platform/x11/windows.hpp"
#include "src/sources_json.hpp"

namespace app {
namespace {

// Windows smaller than this are not worth offering.
constexpr std::uint32_t kMinWidth = 120;
constexpr std::uint32_t kMinHeight = 80;

Result<std::vector<window_share::SourceDisplay>> list_displays(
    const platform::x11::Connection& connection) {
  auto monitors = platform::x11::list_monitors(connection);
  if (!monitors) return fail(monitor::Error::windows_error(monitors.error().message).message());
  std::vector<window_share::SourceDisplay> displays;
  for (std::size_t index = 0; index < monitors->size(); ++index) {
    const platform::x11::MonitorInfo& info = (*monitors)[index];
    // A zero-size monitor is skipped but still uses up its index, so ids stay tied to monitor
    // order: with the second of three monitors empty, the ids are 1 and 3.
    if (info.mode.width == 0 || info.mode.height == 0) continue;
    // A display's id is its 1-based position, the number "--display-id" takes.
    displays.push_back(window_share::SourceDisplay{
        .id = index + 1,
        .name = window_share::display_label(info.friendly_name, index),
        .width = info.mode.width,
        .height = info.mode.height,
    });
  }
  return displays;
}

Result<std::vector<window_share::SourceWindow>> list_windows(
    const platform::x11::Connection& connection) {
  auto candidates = window::Window::enumerate_described(connection);
  if (!candidates) return fail(candidates.error().message());
  const auto own_pid = static_cast<std::uint32_t>(::getpid());
  std::vector<window_share::SourceWindow> windows;
  for (const platform::x11::WindowInfo& info : *candidates) {
    if (info.bounds.width < kMinWidth || info.bounds.height < kMinHeight) continue;
    // Windows with no pid, with pid 0, or belonging to this helper are left out.
    if (!info.pid || *info.pid == 0 || *info.pid == own_pid) continue;
    std::optional<std::string> app = platform::x11::program_name(*info.pid);
    // A window whose program name cannot be found, or with no title at all, is dropped; an empty
    // title is kept.
    if (!app || !info.title) continue;
    windows.push_back(window_share::SourceWindow{
        .id = info.id, .app = std::move(*app), .title = *info.title, .thumbnail = std::nullopt});
  }
  return windows;
}

}  // namespace

Result<std::string> source_listing(const platform::x11::Connection& connection) {
  auto displays = list_displays(connection);
  if (!displays) return std::unexpected(displays.error());
  auto windows = list_windows(connection);
  if (!windows) return std::unexpected(windows.error());
  return window_share::sources_json(*displays, *windows);
}

Result<void> list_sources() {
  // Without the server the display enumeration itself fails.
  auto connection = platform::x11::Connection::open();
  if (!connection) return fail(monitor::Error::windows_error(connection.error().message).message());
  auto document = source_listing(*connection);
  if (!document) return std::unexpected(document.error());
  *document += '\n';
  // Either a short write or a failed flush fails the listing.
  if (std::fwrite(document->data(), 1, document->size(), stdout) != document->size() ||
      std::fflush(stdout) != 0) {
    return fail("cannot write the source listing");
  }
  return {};
}

}  // namespace app
