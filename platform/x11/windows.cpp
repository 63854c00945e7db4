/*
 * Finds and describes the X windows a user may pick. list_top_level_windows takes the window
 * manager's client list, or else walks the root's children and descends through frames to the
 * window carrying WM_STATE. describe_windows sends every query for all windows before reading any
 * reply, so a batch costs one round trip. list_pickable_windows and is_pickable_window combine
 * these with is_pickable. The helpers here decode raw property bytes, and program_name reads /proc
 * for a process's executable name.
 */
#include "platform/x11/windows.hpp"

#include <unistd.h>
#include <xcb/res.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <system_error>
#include <filesystem>

namespace platform::x11 {
namespace {

// Reads a format-32 WINDOW property as an array of ids, copying four bytes per id. Trailing bytes
// past a multiple of four are dropped, and any other type or format yields an empty list.
std::vector<WindowId> property_windows(const std::optional<Property>& property) {
  std::vector<WindowId> windows;
  if (!property || property->format != 32 || property->type != XCB_ATOM_WINDOW) return windows;
  windows.resize(property->bytes.size() / 4);
  std::copy_n(property->bytes.data(), windows.size() * 4, reinterpret_cast<char*>(windows.data()));
  return windows;
}

// Gives the first 32-bit item of a format-32 property that holds at least four bytes, whatever its
// type; this is how _NET_WM_PID is read.
std::optional<std::uint32_t> first_cardinal(const std::optional<Property>& property) {
  if (!property || property->format != 32 || property->bytes.size() < 4) return std::nullopt;
  std::uint32_t value = 0;
  std::copy_n(property->bytes.data(), 4, reinterpret_cast<char*>(&value));
  return value;
}

// Cuts the text at the first NUL. When there is none, find returns npos and substr keeps the whole
// string.
std::string_view up_to_nul(std::string_view text) { return text.substr(0, text.find('\0')); }

// _NET_WM_NAME (UTF-8) wins; WM_NAME may be Latin-1, UTF-8, or compound text, which without
// escape sequences is Latin-1 too.
std::optional<std::string> decode_title(const Atoms& atoms, const std::optional<Property>& net_name,
                                        const std::optional<Property>& name) {
  // A _NET_WM_NAME that is present but not valid UTF-8 gives nullopt; it does not fall back to
  // WM_NAME.
  if (net_name && net_name->format == 8 && net_name->type == atoms.utf8_string) {
    std::string_view text = up_to_nul(net_name->bytes);
    if (!is_valid_utf8(text)) return std::nullopt;
    return std::string(text);
  }
  // With no WM_NAME, or one not made of 8-bit items, the window is unnamed: the title is an empty
  // string, not nullopt.
  if (!name || name->format != 8) return std::string();
  std::string_view text = up_to_nul(name->bytes);
  if (name->type == atoms.utf8_string) {
    if (!is_valid_utf8(text)) return std::nullopt;
    return std::string(text);
  }
  if (name->type == XCB_ATOM_STRING) return latin1_to_utf8(text);
  // ESC (0x1b) starts a compound-text escape sequence. Text that contains one is not decoded, and
  // the title becomes nullopt.
  if (name->type == atoms.compound_text && text.find('\x1b') == std::string_view::npos) {
    return latin1_to_utf8(text);
  }
  return std::nullopt;
}

// A window is a tool only when it lists types and none of them is normal or dialog. A window with
// no _NET_WM_WINDOW_TYPE at all is not a tool. For example, [dock] is a tool, while [dialog,
// utility] is not.
bool is_tool(const Atoms& atoms, const std::optional<Property>& types) {
  if (!types || types->format != 32 || types->bytes.size() < 4) return false;
  const std::size_t count = types->bytes.size() / 4;
  for (std::size_t i = 0; i < count; ++i) {
    xcb_atom_t type = 0;
    std::copy_n(types->bytes.data() + i * 4, 4, reinterpret_cast<char*>(&type));
    if (type == atoms.net_wm_window_type_normal || type == atoms.net_wm_window_type_dialog) {
      return false;
    }
  }
  return true;
}

// Scans the X-Resource reply for an entry whose mask includes the local-client PID and whose value
// is exactly one 32-bit item. A null reply, as when the extension is absent, gives nullopt.
std::optional<std::uint32_t> client_pid(xcb_res_query_client_ids_reply_t* reply) {
  if (reply == nullptr) return std::nullopt;
  for (auto it = xcb_res_query_client_ids_ids_iterator(reply); it.rem > 0;
       xcb_res_client_id_value_next(&it)) {
    if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
        xcb_res_client_id_value_value_length(it.data) == 1) {
      return *xcb_res_client_id_value_value(it.data);
    }
  }
  return std::nullopt;
}

struct Children {
  std::vector<WindowId> windows;
};
// Children come in the server's stacking order, bottom to top. The result is nullopt when the
// query fails, for instance because the window no longer exists.
std::optional<Children> query_children(const Connection& connection, WindowId window) {
  Reply<xcb_query_tree_reply_t> tree(
      xcb_query_tree_reply(connection.raw(), xcb_query_tree(connection.raw(), window), nullptr));
  if (!tree) return std::nullopt;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  return Children{std::vector<WindowId>(children, children + xcb_query_tree_children_length(tree.get()))};
}

// A window manager's frame holds the client somewhere below it; the client carries WM_STATE.
std::optional<WindowId> find_client(const Connection& connection, WindowId frame) {
  // Searches breadth-first, at most four levels below the frame. Each level sends all of its
  // WM_STATE requests before reading any, and every reply is taken even after a match, so none
  // stays queued. Within one level, the first child in stacking order that has WM_STATE wins.
  std::vector<WindowId> level{frame};
  for (int depth = 0; depth < 4 && !level.empty(); ++depth) {
    std::vector<WindowId> next;
    for (WindowId window : level) {
      if (auto children = query_children(connection, window)) {
        next.insert(next.end(), children->windows.begin(), children->windows.end());
      }
    }
    std::vector<xcb_get_property_cookie_t> cookies;
    cookies.reserve(next.size());
    for (WindowId window : next) {
      cookies.push_back(request_property(connection, window, connection.atoms().wm_state));
    }
    std::optional<WindowId> found;
    for (std::size_t i = 0; i < next.size(); ++i) {
      if (take_property(connection, cookies[i]) && !found) found = next[i];
    }
    if (found) return found;
    level = std::move(next);
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<WindowId>> list_top_level_windows(const Connection& connection) {
  const Atoms& atoms = connection.atoms();
  // An absent or empty _NET_CLIENT_LIST does not mean there are no windows; it falls through to
  // the tree walk.
  if (atoms.net_client_list != XCB_ATOM_NONE) {
    std::vector<WindowId> clients = property_windows(take_property(
        connection, request_property(connection, connection.root(), atoms.net_client_list)));
    if (!clients.empty()) return clients;
  }

  std::optional<Children> children = query_children(connection, connection.root());
  if (!children) {
    if (connection.broken()) return fail("lost the connection to the X server");
    return fail("cannot list the windows of the X screen");
  }
  xcb_connection_t* c = connection.raw();
  // Both requests for each child are sent before any reply is read, which pipelines the whole
  // list.
  std::vector<xcb_get_window_attributes_cookie_t> attributes;
  std::vector<xcb_get_property_cookie_t> states;
  for (WindowId window : children->windows) {
    attributes.push_back(xcb_get_window_attributes(c, window));
    states.push_back(request_property(connection, window, atoms.wm_state));
  }
  std::vector<WindowId> windows;
  for (std::size_t i = 0; i < children->windows.size(); ++i) {
    Reply<xcb_get_window_attributes_reply_t> reply(
        xcb_get_window_attributes_reply(c, attributes[i], nullptr));
    // The WM_STATE reply is taken before the filter below, so that children which are skipped
    // leave no reply behind.
    const bool has_state = take_property(connection, states[i]).has_value();
    // Skips override-redirect windows, children that are not viewable, and input-only windows,
    // which have no image of their own.
    if (!reply || reply->override_redirect || reply->map_state != XCB_MAP_STATE_VIEWABLE ||
        reply->_class == XCB_WINDOW_CLASS_INPUT_ONLY) {
      continue;
    }
    const WindowId window = children->windows[i];
    // Without a window manager nothing carries WM_STATE and the child is the client itself.
    windows.push_back(has_state ? window : find_client(connection, window).value_or(window));
  }
  // When the connection broke mid-walk, replies may have come back null and windows may have been
  // skipped silently. This is reported as a failure rather than returned as a shorter list.
  if (connection.broken()) return fail("lost the connection to the X server");
  return windows;
}

std::vector<std::optional<WindowInfo>> describe_windows(const Connection& connection,
                                                        std::span<const WindowId> windows) {
  xcb_connection_t* c = connection.raw();
  const Atoms& atoms = connection.atoms();
  const bool use_res = connection.extensions().res;
  // Holds eight cookies per window. The client-id cookie is filled, and later read, only when the
  // X-Resource extension is present.
  struct Cookies {
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_geometry_cookie_t geometry;
    xcb_translate_coordinates_cookie_t origin;
    xcb_get_property_cookie_t net_name, name, pid, type;
    xcb_res_query_client_ids_cookie_t client;
  };
  std::vector<Cookies> cookies(windows.size());
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const WindowId window = windows[i];
    Cookies& k = cookies[i];
    k.attributes = xcb_get_window_attributes(c, window);
    k.geometry = xcb_get_geometry(c, window);
    // get_geometry gives a position relative to the parent, which may be a frame. Translating the
    // window's (0, 0) to the root instead gives the origin of its inside in root coordinates.
    k.origin = xcb_translate_coordinates(c, window, connection.root(), 0, 0);
    k.net_name = request_property(connection, window, atoms.net_wm_name);
    k.name = request_property(connection, window, XCB_ATOM_WM_NAME);
    k.pid = request_property(connection, window, atoms.net_wm_pid);
    k.type = request_property(connection, window, atoms.net_wm_window_type);
    if (use_res) {
      xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
      k.client = xcb_res_query_client_ids(c, 1, &spec);
    }
  }

  std::vector<std::optional<WindowInfo>> result(windows.size());
  for (std::size_t i = 0; i < windows.size(); ++i) {
    Cookies& k = cookies[i];
    // Every reply is taken, even after a failure, so none is left queued in xcb.
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, k.attributes, nullptr));
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, k.geometry, nullptr));
    Reply<xcb_translate_coordinates_reply_t> origin(
        xcb_translate_coordinates_reply(c, k.origin, nullptr));
    std::optional<Property> net_name = take_property(connection, k.net_name);
    std::optional<Property> name = take_property(connection, k.name);
    std::optional<Property> pid = take_property(connection, k.pid);
    std::optional<Property> type = take_property(connection, k.type);
    Reply<xcb_res_query_client_ids_reply_t> client;
    if (use_res) client.reset(xcb_res_query_client_ids_reply(c, k.client, nullptr));
    // A window that vanished between listing and describing fails these three requests and stays
    // nullopt. Missing property replies on their own only leave fields empty.
    if (!attributes || !geometry || !origin) continue;

    WindowInfo info;
    info.id = windows[i];
    info.title = decode_title(atoms, net_name, name);
    info.bounds = Rect{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
    info.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    info.tool = is_tool(atoms, type);
    // The PID the server reports through X-Resource is preferred. _NET_WM_PID, a property the
    // client sets itself, is the fallback.
    info.pid = client_pid(client.get());
    if (!info.pid) info.pid = first_cardinal(pid);
    result[i] = std::move(info);
  }
  return result;
}

std::optional<WindowInfo> describe_window(const Connection& connection, WindowId window) {
  // describe_windows returns one entry per input, so the one-element span yields exactly one entry
  // for front().
  return describe_windows(connection, std::span<const WindowId>(&window, 1)).front();
}

bool is_pickable(const WindowInfo& window, std::uint32_t own_pid) {
  // A window whose pid is unknown (nullopt) compares unequal to own_pid, so it stays pickable.
  return window.viewable && !window.tool && window.pid != own_pid;
}

Result<std::vector<WindowInfo>> list_pickable_windows(const Connection& connection) {
  Result<std::vector<WindowId>> windows = list_top_level_windows(connection);
  if (!windows) return std::unexpected(windows.error());
  const auto own_pid = static_cast<std::uint32_t>(::getpid());
  std::vector<WindowInfo> pickable;
  for (std::optional<WindowInfo>& info : describe_windows(connection, *windows)) {
    if (info && is_pickable(*info, own_pid)) pickable.push_back(std::move(*info));
  }
  if (connection.broken()) return fail("lost the connection to the X server");
  return pickable;
}

// Re-lists the top-level windows first, so an id that is no longer a client, such as a frame or an
// inner child, is refused before it is described.
bool is_pickable_window(const Connection& connection, WindowId window) {
  Result<std::vector<WindowId>> windows = list_top_level_windows(connection);
  if (!windows || std::find(windows->begin(), windows->end(), window) == windows->end()) {
    return false;
  }
  std::optional<WindowInfo> info = describe_window(connection, window);
  return info && is_pickable(*info, static_cast<std::uint32_t>(::getpid()));
}

std::optional<std::string> program_name(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  // When the exe link cannot be read, or gives an empty name, the name in comm is tried instead;
  // the kernel may truncate that name.
  const std::filesystem::path proc = std::filesystem::path("/proc") / std::to_string(pid);
  std::error_code error;
  std::filesystem::path exe = std::filesystem::read_symlink(proc / "exe", error);
  if (!error) {
    std::string name = exe.filename().string();
    // A program whose file was replaced while it ran reads "name (deleted)".
    constexpr std::string_view deleted = " (deleted)";
    if (name.ends_with(deleted)) name.resize(name.size() - deleted.size());
    if (!name.empty()) return name;
  }
  std::ifstream comm(proc / "comm");
  std::string name;
  // getline drops the newline that ends comm's contents.
  if (comm && std::getline(comm, name) && !name.empty()) return name;
  return std::nullopt;
}

// Checks well-formedness one sequence at a time. The lead byte fixes the length, each continuation
// byte must match 10xxxxxx, and the decoded value must not be overlong, above U+10FFFF, or a
// surrogate.
bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    int length = 0;
    std::uint32_t code = 0;
    if ((lead & 0xe0) == 0xc0) {
      length = 2;
      code = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
      length = 3;
      code = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is invalid.
    if (end - p < length) return false;
    for (int i = 1; i < length; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      code = (code << 6) | (p[i] & 0x3f);
    }
    // The smallest code point each length may encode. For example, C0 80 decodes to 0, which is
    // below 0x80, so it is rejected as overlong.
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
      return false;
    }
    p += length;
  }
  return true;
}

// Latin-1 bytes are the code points U+0000 to U+00FF, so each byte of 0x80 or above becomes two
// UTF-8 bytes. For example, 0xE9 becomes 0xC3 0xA9.
std::string latin1_to_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xc0 | (byte >> 6)));
      out.push_back(static_cast<char>(0x80 | (byte & 0x3f)));
    }
  }
  return out;
}

}  // namespace platform::x11
