/*
 * Lists the displays the X server shows. With RandR 1.5 it uses the active monitors, each filled
 * in with the mode and EDID product name of its first output. Otherwise, or when none are
 * reported, it returns one entry covering the whole root window. The lookup helpers work on that
 * list by 1-based position, by exact name, or by point. The EDID parser pulls the product name out
 * of a raw EDID block.
 */
#include "platform/x11/monitors.hpp"

#include <xcb/randr.h>

#include <algorithm>

namespace platform::x11 {
namespace {

// The fallback monitor uses the current root size and is marked primary. Its refresh is 0, so
// refresh_interval uses its default rate.
MonitorInfo whole_root(const Connection& connection) {
  const Size screen = connection.screen_size();
  MonitorInfo monitor;
  monitor.name = "screen";
  monitor.bounds = Rect{0, 0, screen.width, screen.height};
  monitor.mode = DisplayMode{screen.width, screen.height, 0};
  monitor.primary = true;
  return monitor;
}

std::string atom_name(const Connection& connection, xcb_atom_t atom) {
  Reply<xcb_get_atom_name_reply_t> reply(
      xcb_get_atom_name_reply(connection.raw(), xcb_get_atom_name(connection.raw(), atom), nullptr));
  // A failed request yields an empty name, not an error.
  if (!reply) return {};
  return std::string(xcb_get_atom_name_name(reply.get()),
                     static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
}

// Computes dot clock / (htotal × vtotal) in millihertz, rounded. For example, 148,500,000 Hz over
// 2200 × 1125 = 2,475,000 gives 60,000. Double scan doubles the total and interlace halves it. A
// zero total returns 0, which refresh_interval treats as no rate.
std::uint32_t refresh_millihertz(const xcb_randr_mode_info_t& mode) {
  std::uint64_t total = std::uint64_t{mode.htotal} * mode.vtotal;
  if (mode.mode_flags & XCB_RANDR_MODE_FLAG_DOUBLE_SCAN) total *= 2;
  if (mode.mode_flags & XCB_RANDR_MODE_FLAG_INTERLACE) total /= 2;
  if (total == 0) return 0;
  return static_cast<std::uint32_t>((std::uint64_t{mode.dot_clock} * 1000 + total / 2) / total);
}

// Mode and EDID name of the monitor's first output. Anything missing leaves the defaults:
// the monitor's own size and no friendly name.
void describe_output(const Connection& connection, xcb_randr_output_t output,
                     MonitorInfo& monitor) {
  xcb_connection_t* c = connection.raw();
  // Output info and EDID are both requested before either reply is read, which saves a round trip.
  auto info_cookie = xcb_randr_get_output_info(c, output, XCB_CURRENT_TIME);
  xcb_randr_get_output_property_cookie_t edid_cookie{};
  const bool want_edid = connection.atoms().edid != XCB_ATOM_NONE;
  if (want_edid) {
    // long_length 256 is in 32-bit units, so up to 1024 bytes are read. That covers the 128-byte
    // base block the parser reads.
    edid_cookie = xcb_randr_get_output_property(c, output, connection.atoms().edid,
                                                XCB_GET_PROPERTY_TYPE_ANY, 0, 256, 0, 0);
  }
  Reply<xcb_randr_get_output_info_reply_t> info(
      xcb_randr_get_output_info_reply(c, info_cookie, nullptr));
  if (want_edid) {
    Reply<xcb_randr_get_output_property_reply_t> edid(
        xcb_randr_get_output_property_reply(c, edid_cookie, nullptr));
    // The EDID is handled before the CRTC check below, so an output that is switched off still
    // gets its friendly name. Only 8-bit data is parsed.
    if (edid && edid->format == 8) {
      const auto* data = reinterpret_cast<const char*>(xcb_randr_get_output_property_data(edid.get()));
      const int length = xcb_randr_get_output_property_data_length(edid.get());
      monitor.friendly_name =
          edid_product_name(std::string_view(data, static_cast<std::size_t>(std::max(length, 0))));
    }
  }
  // Without a CRTC, the monitor keeps its size-based mode with refresh 0.
  if (!info || info->crtc == XCB_NONE) return;

  Reply<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(
      c, xcb_randr_get_crtc_info(c, info->crtc, XCB_CURRENT_TIME), nullptr));
  // Mode timings live only in the screen resources, so the CRTC's mode id is looked up there.
  Reply<xcb_randr_get_screen_resources_current_reply_t> resources(
      xcb_randr_get_screen_resources_current_reply(
          c, xcb_randr_get_screen_resources_current(c, connection.root()), nullptr));
  if (!crtc || !resources || crtc->mode == XCB_NONE) return;
  const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_current_modes(resources.get());
  const int count = xcb_randr_get_screen_resources_current_modes_length(resources.get());
  // If the id is absent from the list, the default mode stays.
  for (int i = 0; i < count; ++i) {
    if (modes[i].id != crtc->mode) continue;
    monitor.mode = DisplayMode{modes[i].width, modes[i].height, refresh_millihertz(modes[i])};
    break;
  }
}

}  // namespace

Result<std::vector<MonitorInfo>> list_monitors(const Connection& connection) {
  std::vector<MonitorInfo> monitors;
  if (connection.extensions().randr) {
    Reply<xcb_randr_get_monitors_reply_t> reply(xcb_randr_get_monitors_reply(
        connection.raw(), xcb_randr_get_monitors(connection.raw(), connection.root(), 1), nullptr));
    // A missing reply on a live connection is not an error. The list then falls through to the
    // whole-root entry.
    if (!reply) {
      if (connection.broken()) return fail("lost the connection to the X server");
    } else {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
           xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t& info = *it.data;
        MonitorInfo monitor;
        monitor.name = atom_name(connection, info.name);
        monitor.bounds = Rect{info.x, info.y, info.width, info.height};
        monitor.mode = DisplayMode{info.width, info.height, 0};
        monitor.primary = info.primary != 0;
        // Only the first output is described. A monitor with no outputs keeps refresh 0.
        if (xcb_randr_monitor_info_outputs_length(it.data) > 0) {
          describe_output(connection, xcb_randr_monitor_info_outputs(it.data)[0], monitor);
        }
        monitors.push_back(std::move(monitor));
      }
    }
  }
  // This makes the list non-empty whenever no error is returned, so position 1 resolves.
  if (monitors.empty()) monitors.push_back(whole_root(connection));
  if (connection.broken()) return fail("lost the connection to the X server");
  return monitors;
}

std::optional<MonitorInfo> monitor_at(const std::vector<MonitorInfo>& monitors,
                                      std::size_t position) {
  // Positions are 1-based. With two monitors, 2 is the second and both 0 and 3 give nullopt.
  if (position == 0 || position > monitors.size()) return std::nullopt;
  return monitors[position - 1];
}

std::optional<MonitorInfo> monitor_named(const std::vector<MonitorInfo>& monitors,
                                         std::string_view name) {
  // Returns the first monitor with exactly that name, so any later duplicate is never found.
  const auto found = std::find_if(monitors.begin(), monitors.end(),
                                  [&](const MonitorInfo& monitor) { return monitor.name == name; });
  if (found == monitors.end()) return std::nullopt;
  return *found;
}

std::optional<std::size_t> monitor_position_at_point(const std::vector<MonitorInfo>& monitors,
                                                     std::int32_t x, std::int32_t y) {
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    // Where monitors overlap, the one earliest in the list wins. The result is 1-based, like
    // monitor_at.
    if (monitors[i].bounds.contains(x, y)) return i + 1;
  }
  return std::nullopt;
}

std::optional<std::string> edid_product_name(std::string_view edid) {
  static constexpr unsigned char kHeader[] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
  // A block shorter than 128 bytes, or one with a different fixed header, gives no name.
  if (edid.size() < 128 || !std::equal(std::begin(kHeader), std::end(kHeader),
                                       reinterpret_cast<const unsigned char*>(edid.data()))) {
    return std::nullopt;
  }
  // Four 18-byte descriptors start at byte 54; a display descriptor begins 00 00 00 <tag>.
  for (std::size_t offset = 54; offset + 18 <= 126; offset += 18) {
    const auto* d = reinterpret_cast<const unsigned char*>(edid.data() + offset);
    if (d[0] != 0 || d[1] != 0 || d[2] != 0 || d[3] != 0xfc) continue;
    std::string name;
    // The text starts at byte 5 of the descriptor and stops at a newline or after byte 17.
    for (std::size_t i = 5; i < 18 && d[i] != 0x0a; ++i) {
      // The name is printable ASCII padded with spaces; anything else is dropped.
      if (d[i] >= 0x20 && d[i] < 0x7f) name.push_back(static_cast<char>(d[i]));
    }
    while (!name.empty() && name.back() == ' ') name.pop_back();
    // Only the first matching descriptor counts. If it is blank after trimming, later descriptors
    // are not tried.
    if (name.empty()) return std::nullopt;
    return name;
  }
  return std::nullopt;
}

}  // namespace platform::x11
