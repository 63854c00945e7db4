#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/error.hpp"

namespace platform::x11 {

// xcb hands replies and events out of its own allocator; they go back with free().
struct FreeDeleter {
  void operator()(void* pointer) const noexcept { std::free(pointer); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

using WindowId = std::uint32_t;

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// Atoms every part of the layer needs, interned once per connection in one round trip.
struct Atoms {
  xcb_atom_t utf8_string = XCB_ATOM_NONE;
  xcb_atom_t compound_text = XCB_ATOM_NONE;
  xcb_atom_t net_wm_name = XCB_ATOM_NONE;
  xcb_atom_t net_client_list = XCB_ATOM_NONE;
  xcb_atom_t net_wm_pid = XCB_ATOM_NONE;
  xcb_atom_t wm_state = XCB_ATOM_NONE;
  xcb_atom_t net_wm_window_type = XCB_ATOM_NONE;
  xcb_atom_t net_wm_window_type_normal = XCB_ATOM_NONE;
  xcb_atom_t net_wm_window_type_dialog = XCB_ATOM_NONE;
  xcb_atom_t edid = XCB_ATOM_NONE;
};

// Which optional extensions the server offers, at the versions this layer needs.
struct Extensions {
  bool shm = false;        // MIT-SHM 1.2: segments passed as file descriptors
  bool composite = false;  // 0.2: NameWindowPixmap
  bool xfixes = false;     // 1.0: GetCursorImage
  bool randr = false;      // 1.5: GetMonitors
  bool res = false;        // X-Resource 1.2: QueryClientIds
  bool damage = false;     // 1.1: reports of changed contents
};

// One connection to the X server and its default screen. Move-only owner of the xcb handle.
class Connection {
 public:
  // `display` of nullopt takes DISPLAY from the environment, as Xlib programs do.
  static Result<Connection> open(std::optional<std::string_view> display = std::nullopt);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection() = default;

  xcb_connection_t* raw() const { return handle_.get(); }
  // The screen as it was when the connection opened; its size may have changed since.
  const xcb_screen_t& screen() const { return *screen_; }
  // The root window's size now, asked of the server (RandR may resize the screen at any time).
  Size screen_size() const;
  xcb_window_t root() const { return screen_->root; }
  int fd() const;
  const Atoms& atoms() const { return atoms_; }
  const Extensions& extensions() const { return extensions_; }
  // Whether the server closed the connection or the stream broke.
  bool broken() const;
  // Bits per pixel of images of this depth (0 when the server has no such format).
  std::uint8_t bits_per_pixel(std::uint8_t depth) const;
  bool server_is_little_endian() const;

 private:
  struct Disconnect {
    void operator()(xcb_connection_t* connection) const noexcept { xcb_disconnect(connection); }
  };
  Connection() = default;

  std::unique_ptr<xcb_connection_t, Disconnect> handle_;
  const xcb_screen_t* screen_ = nullptr;
  Atoms atoms_;
  Extensions extensions_;
};

// Reads a property of `window` whole; nullopt when the window or property is missing.
struct Property {
  xcb_atom_t type = XCB_ATOM_NONE;
  std::uint8_t format = 0;
  std::string bytes;
};
xcb_get_property_cookie_t request_property(const Connection& connection, WindowId window,
                                           xcb_atom_t property);
std::optional<Property> take_property(const Connection& connection,
                                      xcb_get_property_cookie_t cookie);

}  // namespace platform::x11
