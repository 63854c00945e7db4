/*
 * Opens the X connection and describes it. `Connection::open` picks the display name, connects and
 * walks to the requested screen. It then interns the shared atoms and probes the optional
 * extensions. Each of those steps sends its whole batch of requests before it reads any reply, so
 * it costs about one round trip. The remaining members read the setup block or ask the server on
 * demand. The property helpers split a GetProperty into a request and a later reply, so callers
 * can have several reads in flight at once.
 */
#include "platform/x11/connection.hpp"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <array>
#include <cstring>
#include <utility>

namespace platform::x11 {
namespace {

// intern_atoms copies the results by index, so entry i here must match the field assigned from
// values[i] below. A new name needs a new field and an assignment at the same index.
const char* const kAtomNames[] = {
    "UTF8_STRING",         "COMPOUND_TEXT",
    "_NET_WM_NAME",        "_NET_CLIENT_LIST",
    "_NET_WM_PID",         "WM_STATE",
    "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL",
    "_NET_WM_WINDOW_TYPE_DIALOG", "EDID",
};

// Every InternAtom request goes out before the first reply is read. only_if_exists is 0, so the
// server creates any atom it lacks. A missing reply leaves XCB_ATOM_NONE, which callers test for;
// monitors.cpp, for example, skips the EDID read when edid is NONE.
Atoms intern_atoms(xcb_connection_t* connection) {
  constexpr std::size_t count = std::size(kAtomNames);
  std::array<xcb_intern_atom_cookie_t, count> cookies;
  for (std::size_t i = 0; i < count; ++i) {
    cookies[i] = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(kAtomNames[i])),
                                 kAtomNames[i]);
  }
  std::array<xcb_atom_t, count> values{};
  for (std::size_t i = 0; i < count; ++i) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection, cookies[i], nullptr));
    values[i] = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  }
  Atoms atoms;
  atoms.utf8_string = values[0];
  atoms.compound_text = values[1];
  atoms.net_wm_name = values[2];
  atoms.net_client_list = values[3];
  atoms.net_wm_pid = values[4];
  atoms.wm_state = values[5];
  atoms.net_wm_window_type = values[6];
  atoms.net_wm_window_type_normal = values[7];
  atoms.net_wm_window_type_dialog = values[8];
  atoms.edid = values[9];
  return atoms;
}

// xcb_get_extension_data blocks until the QueryExtension reply arrives, which is why
// query_extensions prefetches all six extensions first. A null result means the query itself
// failed, and it counts as absent.
bool present(xcb_connection_t* connection, xcb_extension_t* extension) {
  const xcb_query_extension_reply_t* data = xcb_get_extension_data(connection, extension);
  return data != nullptr && data->present;
}

// Extensions must be told the client's version before first use; all queries go out at once.
Extensions query_extensions(xcb_connection_t* connection) {
  // All six QueryExtension requests are sent before the first wait, so the presence checks below
  // share one round trip.
  xcb_prefetch_extension_data(connection, &xcb_shm_id);
  xcb_prefetch_extension_data(connection, &xcb_composite_id);
  xcb_prefetch_extension_data(connection, &xcb_xfixes_id);
  xcb_prefetch_extension_data(connection, &xcb_randr_id);
  xcb_prefetch_extension_data(connection, &xcb_res_id);
  xcb_prefetch_extension_data(connection, &xcb_damage_id);

  const bool has_shm = present(connection, &xcb_shm_id);
  const bool has_composite = present(connection, &xcb_composite_id);
  const bool has_xfixes = present(connection, &xcb_xfixes_id);
  const bool has_randr = present(connection, &xcb_randr_id);
  const bool has_res = present(connection, &xcb_res_id);
  const bool has_damage = present(connection, &xcb_damage_id);

  // The cookies stay zero-initialised for absent extensions. The same has_ flags guard every reply
  // read, so no zero cookie is ever waited on.
  xcb_shm_query_version_cookie_t shm{};
  xcb_composite_query_version_cookie_t composite{};
  xcb_xfixes_query_version_cookie_t xfixes{};
  xcb_randr_query_version_cookie_t randr{};
  xcb_res_query_version_cookie_t res{};
  xcb_damage_query_version_cookie_t damage{};
  if (has_shm) shm = xcb_shm_query_version(connection);
  // Each request sends the client's version. The reply gives the version the server agrees to, and
  // the checks below compare it against the minimum that Extensions records.
  if (has_composite) composite = xcb_composite_query_version(connection, 0, 4);
  if (has_xfixes) xfixes = xcb_xfixes_query_version(connection, 4, 0);
  if (has_randr) randr = xcb_randr_query_version(connection, 1, 5);
  if (has_res) res = xcb_res_query_version(connection, 1, 2);
  if (has_damage) damage = xcb_damage_query_version(connection, 1, 1);

  Extensions extensions;
  if (has_shm) {
    Reply<xcb_shm_query_version_reply_t> reply(xcb_shm_query_version_reply(connection, shm, nullptr));
    extensions.shm = reply && (reply->major_version > 1 ||
                               (reply->major_version == 1 && reply->minor_version >= 2));
  }
  if (has_composite) {
    Reply<xcb_composite_query_version_reply_t> reply(
        xcb_composite_query_version_reply(connection, composite, nullptr));
    // Any 1.x passes, as does 0.2 or later. For example, 0.4 gives true and 0.1 gives false.
    extensions.composite = reply && (reply->major_version > 0 || reply->minor_version >= 2);
  }
  if (has_xfixes) {
    Reply<xcb_xfixes_query_version_reply_t> reply(
        xcb_xfixes_query_version_reply(connection, xfixes, nullptr));
    extensions.xfixes = reply && reply->major_version >= 1;
  }
  if (has_randr) {
    Reply<xcb_randr_query_version_reply_t> reply(
        xcb_randr_query_version_reply(connection, randr, nullptr));
    extensions.randr = reply && (reply->major_version > 1 ||
                                 (reply->major_version == 1 && reply->minor_version >= 5));
  }
  if (has_res) {
    Reply<xcb_res_query_version_reply_t> reply(xcb_res_query_version_reply(connection, res, nullptr));
    // X-Resource names its reply fields server_major and server_minor rather than major_version
    // and minor_version.
    extensions.res = reply && (reply->server_major > 1 ||
                               (reply->server_major == 1 && reply->server_minor >= 2));
  }
  if (has_damage) {
    Reply<xcb_damage_query_version_reply_t> reply(
        xcb_damage_query_version_reply(connection, damage, nullptr));
    extensions.damage = reply && (reply->major_version > 1 ||
                                  (reply->major_version == 1 && reply->minor_version >= 1));
  }
  return extensions;
}

}  // namespace

// An explicit display wins over DISPLAY. An explicit empty string is treated like an unset DISPLAY
// and fails.
Result<Connection> Connection::open(std::optional<std::string_view> display) {
  std::string name;
  if (display) {
    name = *display;
  } else if (const char* from_environment = std::getenv("DISPLAY")) {
    name = from_environment;
  }
  if (name.empty()) return fail("cannot connect to the X server: DISPLAY is not set");

  int screen_number = 0;
  Connection connection;
  // xcb_connect can hand back an object in an error state instead of null, so both cases are
  // checked. screen_number receives the screen given in the display string, for example 1 for
  // ":0.1".
  connection.handle_.reset(xcb_connect(name.c_str(), &screen_number));
  if (!connection.handle_ || xcb_connection_has_error(connection.handle_.get()) != 0) {
    return fail("cannot connect to the X server on display " + name);
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection.raw()));
  // Skips screen_number entries. If the server lists fewer screens than that, rem reaches 0 and
  // the open fails instead of pointing at nothing.
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) return fail("the X server on display " + name + " has no such screen");
  // Points into the setup data owned by the xcb handle. It stays valid while handle_ lives, and
  // moving the Connection does not move that data.
  connection.screen_ = screens.data;
  connection.atoms_ = intern_atoms(connection.raw());
  connection.extensions_ = query_extensions(connection.raw());
  // Interning atoms and querying versions report no error on their own, so a connection that broke
  // during them is caught here.
  if (connection.broken()) return fail("lost the connection to the X server on display " + name);
  return connection;
}

int Connection::fd() const { return xcb_get_file_descriptor(raw()); }

bool Connection::broken() const { return xcb_connection_has_error(raw()) != 0; }

Size Connection::screen_size() const {
  Reply<xcb_get_geometry_reply_t> root_geometry(
      xcb_get_geometry_reply(raw(), xcb_get_geometry(raw(), root()), nullptr));
  // Only a broken connection has no answer; callers notice that on their own.
  if (!root_geometry) return Size{screen_->width_in_pixels, screen_->height_in_pixels};
  return Size{root_geometry->width, root_geometry->height};
}

// Returns bits_per_pixel of the first pixmap format listed with exactly this depth. A result of 0
// tells the caller that images of that depth cannot be interpreted.
std::uint8_t Connection::bits_per_pixel(std::uint8_t depth) const {
  const xcb_setup_t* setup = xcb_get_setup(raw());
  for (xcb_format_iterator_t it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0;
       xcb_format_next(&it)) {
    if (it.data->depth == depth) return it.data->bits_per_pixel;
  }
  return 0;
}

bool Connection::server_is_little_endian() const {
  return xcb_get_setup(raw())->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
}

// delete is 0, so reading leaves the property on the window. Any type is accepted, and
// take_property reports which type came back.
xcb_get_property_cookie_t request_property(const Connection& connection, WindowId window,
                                           xcb_atom_t property) {
  // Titles and client lists are small; 1 MiB (in 32-bit units) reads any sane property whole.
  return xcb_get_property(connection.raw(), 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0,
                          1u << 18);
}

std::optional<Property> take_property(const Connection& connection,
                                      xcb_get_property_cookie_t cookie) {
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection.raw(), cookie, nullptr));
  // The server answers a missing property with type NONE, so that case maps to nullopt just like a
  // failed request.
  if (!reply || reply->type == XCB_ATOM_NONE) return std::nullopt;
  const int length = xcb_get_property_value_length(reply.get());
  const auto* value = static_cast<const char*>(xcb_get_property_value(reply.get()));
  Property property;
  property.type = reply->type;
  property.format = reply->format;
  // The length is in bytes. A non-positive value gives an empty copy.
  property.bytes.assign(value, value + (length > 0 ? length : 0));
  return property;
}

}  // namespace platform::x11
