#include "platform/x11/capture_session.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "platform/x11/cursor.hpp"
#include "platform/x11/grab_schedule.hpp"
#include "platform/x11/monitors.hpp"
#include "platform/x11/shm_segment.hpp"

namespace platform::x11 {
namespace {

constexpr std::uint32_t kAllPlanes = ~std::uint32_t{0};
// How far a cursor image may reach from the pointer: motion this close to the captured area
// may change its picture.
constexpr std::uint32_t kCursorReach = 64;

const xcb_visualtype_t* find_visual(const xcb_screen_t& screen, xcb_visualid_t id) {
  for (auto depths = xcb_screen_allowed_depths_iterator(&screen); depths.rem > 0;
       xcb_depth_next(&depths)) {
    for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem > 0;
         xcb_visualtype_next(&visuals)) {
      if (visuals.data->visual_id == id) return visuals.data;
    }
  }
  return nullptr;
}

// Frames are handed out as BGRA bytes, which is what a little-endian server sends for 32-bit
// pixels with red in the high bits. Anything else would need a conversion per pixel.
Result<void> check_pixel_format(const Connection& connection, std::uint8_t depth,
                                xcb_visualid_t visual_id) {
  const xcb_visualtype_t* visual = find_visual(connection.screen(), visual_id);
  if (connection.bits_per_pixel(depth) != 32 || !connection.server_is_little_endian() ||
      visual == nullptr || visual->red_mask != 0xff0000 || visual->green_mask != 0xff00 ||
      visual->blue_mask != 0xff) {
    return fail("unsupported X pixel format (need 32-bit BGRA pixels at depth 24 or 32)");
  }
  return {};
}

Rect clip_to_screen(const Rect& area, Size screen) {
  const std::int64_t x0 = std::max<std::int64_t>(area.x, 0);
  const std::int64_t y0 = std::max<std::int64_t>(area.y, 0);
  const std::int64_t x1 = std::min<std::int64_t>(area.x + std::int64_t{area.width}, screen.width);
  const std::int64_t y1 = std::min<std::int64_t>(area.y + std::int64_t{area.height}, screen.height);
  if (x1 <= x0 || y1 <= y0) return Rect{};
  return Rect{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
              static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)};
}

std::size_t image_bytes(Size size) { return std::size_t{size.width} * size.height * 4; }

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Sets the one-shot timer to fire at `at` on the monotonic clock, which the steady clock is.
Result<void> arm_timer(int timer, std::chrono::steady_clock::time_point at) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
  itimerspec schedule{};
  schedule.it_value.tv_sec = static_cast<time_t>(since.count() / 1'000'000'000);
  schedule.it_value.tv_nsec = static_cast<long>(since.count() % 1'000'000'000);
  if (::timerfd_settime(timer, TFD_TIMER_ABSTIME, &schedule, nullptr) != 0) {
    return fail(errno_text("cannot set the capture timer"));
  }
  return {};
}

}  // namespace

void QuitHandle::request_quit() const {
  if (!event_) return;
  const std::uint64_t one = 1;
  // A full counter still wakes the loop, so a failed write needs no handling.
  [[maybe_unused]] ssize_t written = ::write(event_->get(), &one, sizeof one);
}

struct CaptureSession::State {
  Connection connection;
  CaptureItem item;
  CaptureOptions options;
  std::shared_ptr<UniqueFd> quit;
  UniqueFd timer;
  ShmSegment shm;  // declared after the connection: detached before it closes
  Reply<xcb_get_image_reply_t> plain_image;  // the image when the server has no MIT-SHM
  std::uint8_t randr_first_event = 0;

  // What makes a grab: damage to the captured area, the pointer moving over it, or a still
  // picture waiting `repeat_after`.
  std::optional<GrabSchedule> schedule;
  xcb_damage_damage_t damage = XCB_NONE;
  std::uint8_t damage_first_event = 0;
  std::optional<std::pair<std::int16_t, std::int16_t>> pointer;  // root position
  Rect shown;  // where the last grab's picture lies on the root window

  // A display: the monitor's rectangle of the root window. The monitor is followed by its
  // RandR name, since positions in the list shift when monitors come and go.
  std::string monitor_name;
  Rect area;
  bool area_stale = false;

  // A window: the pixmap Composite keeps its contents in, named again after every resize.
  WindowId window = 0;
  xcb_pixmap_t pixmap = XCB_NONE;
  bool pixmap_stale = true;
  bool mapped = true;  // an unmapped (minimised) window gives no frames but stays the item
  std::uint16_t border = 0;
  Size pixmap_content;

  Size item_size;
  Size last_size;
  bool closed = false;

  State(Connection c, CaptureItem i, CaptureOptions o)
      : connection(std::move(c)), item(i), options(o) {}

  ~State() {
    // A window's damage went with the window if it was destroyed; the error is not read.
    if (damage != XCB_NONE && !connection.broken()) xcb_damage_destroy(connection.raw(), damage);
    if (window != 0 && !connection.broken()) {
      if (pixmap != XCB_NONE) xcb_free_pixmap(connection.raw(), pixmap);
      const std::uint32_t no_events = XCB_EVENT_MASK_NO_EVENT;
      xcb_change_window_attributes(connection.raw(), window, XCB_CW_EVENT_MASK, &no_events);
      xcb_composite_unredirect_window(connection.raw(), window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
      xcb_flush(connection.raw());
    }
  }

  bool is_window() const { return std::holds_alternative<WindowItem>(item); }

  Result<void> open_display(std::size_t position) {
    Result<std::vector<MonitorInfo>> monitors = list_monitors(connection);
    if (!monitors) return std::unexpected(monitors.error());
    std::optional<MonitorInfo> monitor = monitor_at(*monitors, position);
    if (!monitor) return fail("no display at position " + std::to_string(position));
    monitor_name = monitor->name;
    area = clip_to_screen(monitor->bounds, connection.screen_size());
    if (area.width == 0) return fail("the display lies outside the X screen");
    if (auto ok = check_pixel_format(connection, connection.screen().root_depth,
                                     connection.screen().root_visual);
        !ok) {
      return ok;
    }
    if (connection.extensions().randr) {
      randr_first_event = xcb_get_extension_data(connection.raw(), &xcb_randr_id)->first_event;
      xcb_randr_select_input(connection.raw(), connection.root(),
                             XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                 XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    }
    // Monitors set or deleted by clients are announced only as a ConfigureNotify of the root.
    const std::uint32_t root_events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection.raw(), connection.root(), XCB_CW_EVENT_MASK, &root_events);
    item_size = Size{area.width, area.height};
    return {};
  }

  Result<void> open_window(WindowId id) {
    xcb_connection_t* c = connection.raw();
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, id), nullptr));
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, id), nullptr));
    if (!geometry || !attributes) return fail("window not found");
    if (attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY) return fail("window has no contents");
    if (attributes->map_state != XCB_MAP_STATE_VIEWABLE) return fail("window is not visible");
    if (!connection.extensions().composite) {
      return fail("the X server lacks the Composite extension needed to capture a window");
    }
    if (auto ok = check_pixel_format(connection, geometry->depth, attributes->visual); !ok) return ok;

    // Structure events tell of resizes, of unmapping and mapping, and of the window going away.
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    auto select = xcb_change_window_attributes_checked(c, id, XCB_CW_EVENT_MASK, &mask);
    auto redirect = xcb_composite_redirect_window_checked(c, id, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    Reply<xcb_generic_error_t> select_error(xcb_request_check(c, select));
    Reply<xcb_generic_error_t> redirect_error(xcb_request_check(c, redirect));
    if (select_error) return fail("window not found");
    if (redirect_error) return fail("the X server refused to redirect the window");
    window = id;
    border = geometry->border_width;
    item_size = Size{geometry->width, geometry->height};
    return {};
  }

  void release_pixmap() {
    if (pixmap != XCB_NONE) xcb_free_pixmap(connection.raw(), pixmap);
    pixmap = XCB_NONE;
  }

  // Names the window's current pixmap. False when the window cannot give one (gone or unmapped).
  bool rename_pixmap() {
    xcb_connection_t* c = connection.raw();
    release_pixmap();
    pixmap = xcb_generate_id(c);
    auto named = xcb_composite_name_window_pixmap_checked(c, window, pixmap);
    auto geometry_cookie = xcb_get_geometry(c, pixmap);
    Reply<xcb_generic_error_t> error(xcb_request_check(c, named));
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, geometry_cookie, nullptr));
    if (error || !geometry) {
      if (!error) xcb_free_pixmap(c, pixmap);
      pixmap = XCB_NONE;
      return false;
    }
    // The pixmap holds the border too; frames show only the inside.
    const std::uint32_t frame = 2u * border;
    pixmap_content = Size{geometry->width > frame ? geometry->width - frame : 0u,
                          geometry->height > frame ? geometry->height - frame : 0u};
    pixmap_stale = false;
    return true;
  }

  void handle_event(const xcb_generic_event_t& event) {
    const std::uint8_t type = event.response_type & 0x7f;
    if (type == 0) return;  // an error of an unchecked request; the next grab shows its effect
    if (is_window()) {
      switch (type) {
        case XCB_DESTROY_NOTIFY:
          if (reinterpret_cast<const xcb_destroy_notify_event_t&>(event).window == window) {
            closed = true;
          }
          break;
        case XCB_UNMAP_NOTIFY:
          if (reinterpret_cast<const xcb_unmap_notify_event_t&>(event).window == window) {
            // Minimised or hidden, not closed: frames pause until it is mapped again.
            mapped = false;
            pixmap_stale = true;
            release_pixmap();
          }
          break;
        case XCB_MAP_NOTIFY:
          if (reinterpret_cast<const xcb_map_notify_event_t&>(event).window == window) {
            // Mapping gives the window a new pixmap, and its picture is shown again.
            mapped = true;
            pixmap_stale = true;
            schedule->changed();
          }
          break;
        case XCB_CONFIGURE_NOTIFY: {
          const auto& configure = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
          if (configure.window == window &&
              (Size{configure.width, configure.height} != pixmap_content ||
               configure.border_width != border)) {
            border = configure.border_width;
            pixmap_stale = true;
          }
          break;
        }
        default:
          break;
      }
    } else if (is_geometry_change(event)) {
      area_stale = true;
    }
  }

  // A RandR change, or the root's own ConfigureNotify (a resize or a monitor set or deleted).
  bool is_geometry_change(const xcb_generic_event_t& event) const {
    const std::uint8_t type = event.response_type & 0x7f;
    if (randr_first_event != 0 && type >= randr_first_event &&
        type <= randr_first_event + XCB_RANDR_NOTIFY) {
      return true;
    }
    return type == XCB_CONFIGURE_NOTIFY &&
           reinterpret_cast<const xcb_configure_notify_event_t&>(event).window == connection.root();
  }

  // An unmap or destruction that the server did before the grab is queued ahead of its reply:
  // such an image is not delivered.
  bool still_shown_after_grab() {
    while (Reply<xcb_generic_event_t> event{xcb_poll_for_queued_event(connection.raw())}) {
      dispatch(*event);
    }
    return !closed && (!is_window() || mapped);
  }

  Result<void> refresh_area() {
    area_stale = false;
    Result<std::vector<MonitorInfo>> monitors = list_monitors(connection);
    if (!monitors) return std::unexpected(monitors.error());
    std::optional<MonitorInfo> monitor = monitor_named(*monitors, monitor_name);
    const Rect clipped = monitor ? clip_to_screen(monitor->bounds, connection.screen_size()) : Rect{};
    if (clipped.width == 0) {
      closed = true;
    } else {
      area = clipped;
      // The new geometry starts afresh at its own refresh rate, its first frame at once.
      plan_grabs(*monitors);
    }
    return {};
  }

  void plan_grabs(const std::vector<MonitorInfo>& monitors) {
    const Size screen = connection.screen_size();
    const Rect shown = is_window() ? Rect{0, 0, screen.width, screen.height} : area;
    schedule.emplace(refresh_interval(monitors, shown), options.repeat_after, options.cursor);
  }

  // Damage is watched on the root window for a display and on the window itself otherwise.
  Result<void> watch_changes() {
    if (!connection.extensions().damage) {
      return fail("the X server lacks the DAMAGE extension needed to see the screen change");
    }
    xcb_connection_t* c = connection.raw();
    damage_first_event = xcb_get_extension_data(c, &xcb_damage_id)->first_event;
    damage = xcb_generate_id(c);
    auto created = xcb_damage_create_checked(c, damage, is_window() ? window : connection.root(),
                                             XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX);
    if (Reply<xcb_generic_error_t> error(xcb_request_check(c, created)); error) {
      damage = XCB_NONE;
      return fail("the X server refused to report changes of the captured item");
    }
    auto monitors = list_monitors(connection);
    if (!monitors) return std::unexpected(monitors.error());
    plan_grabs(*monitors);
    return {};
  }

  // Takes a damage report; false for any other event.
  bool take_damage(const xcb_generic_event_t& event) {
    if ((event.response_type & 0x7f) != damage_first_event + XCB_DAMAGE_NOTIFY) return false;
    const auto& notify = reinterpret_cast<const xcb_damage_notify_event_t&>(event);
    if (notify.damage != damage) return true;
    const Rect damaged{notify.area.x, notify.area.y, notify.area.width, notify.area.height};
    if (is_window() || damaged.overlaps(area)) {
      schedule->changed();
    } else {
      // Damage elsewhere is forgotten at once, so that its extent never covers the area and
      // hides a later change inside it.
      xcb_damage_subtract(connection.raw(), damage, XCB_NONE, XCB_NONE);
    }
    return true;
  }

  void dispatch(const xcb_generic_event_t& event) {
    if (!take_damage(event)) handle_event(event);
  }

  void drain_events() {
    while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(connection.raw())}) dispatch(*event);
  }

  // Whether the pointer moved where its cursor may show in the captured picture.
  bool pointer_moved() {
    xcb_connection_t* c = connection.raw();
    Reply<xcb_query_pointer_reply_t> reply(
        xcb_query_pointer_reply(c, xcb_query_pointer(c, connection.root()), nullptr));
    if (!reply) return false;
    const std::pair<std::int16_t, std::int16_t> now{reply->root_x, reply->root_y};
    const auto before = pointer;
    pointer = now;
    if (before == now) return false;
    const Rect reach{shown.x - static_cast<std::int32_t>(kCursorReach),
                     shown.y - static_cast<std::int32_t>(kCursorReach),
                     shown.width + 2 * kCursorReach, shown.height + 2 * kCursorReach};
    const auto near = [&](std::pair<std::int16_t, std::int16_t> at) { return reach.contains(at.first, at.second); };
    return near(now) || (before && near(*before));
  }

  // Grabs one image into the shared segment (or an image reply) and hands it to the handler.
  // Nothing is delivered when the grab fails for a passing reason (a resize in between).
  Result<std::optional<Next>> grab_and_deliver(FrameHandler& handler) {
    xcb_connection_t* c = connection.raw();
    xcb_drawable_t drawable = connection.root();
    Rect source = area;
    if (is_window()) {
      if (!mapped) return std::optional<Next>();
      if (pixmap_stale && !rename_pixmap()) {
        // Gone or unmapped: its structure events are on their way.
        return std::optional<Next>();
      }
      drawable = pixmap;
      source = Rect{border, border, pixmap_content.width, pixmap_content.height};
    }
    const Size size{source.width, source.height};
    if (size.width == 0 || size.height == 0) return std::optional<Next>();

    const bool use_shm = connection.extensions().shm;
    if (use_shm) {
      if (auto ok = shm.reserve(connection, image_bytes(size)); !ok) return std::unexpected(ok.error());
    }
    xcb_shm_get_image_cookie_t shm_cookie{};
    xcb_get_image_cookie_t plain_cookie{};
    if (use_shm) {
      shm_cookie = xcb_shm_get_image(c, drawable, static_cast<std::int16_t>(source.x),
                                     static_cast<std::int16_t>(source.y),
                                     static_cast<std::uint16_t>(size.width),
                                     static_cast<std::uint16_t>(size.height), kAllPlanes,
                                     XCB_IMAGE_FORMAT_Z_PIXMAP, shm.id(), 0);
    } else {
      plain_cookie = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable,
                                   static_cast<std::int16_t>(source.x),
                                   static_cast<std::int16_t>(source.y),
                                   static_cast<std::uint16_t>(size.width),
                                   static_cast<std::uint16_t>(size.height), kAllPlanes);
    }
    const bool want_cursor = options.cursor;
    xcb_xfixes_get_cursor_image_cookie_t cursor_cookie{};
    xcb_translate_coordinates_cookie_t origin_cookie{};
    if (want_cursor) {
      cursor_cookie = xcb_xfixes_get_cursor_image(c);
      if (is_window()) origin_cookie = xcb_translate_coordinates(c, window, connection.root(), 0, 0);
    }

    std::span<std::byte> pixels;
    bool grabbed = false;
    if (use_shm) {
      Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(c, shm_cookie, nullptr));
      grabbed = reply != nullptr;
      pixels = shm.bytes().first(image_bytes(size));
    } else {
      plain_image.reset(xcb_get_image_reply(c, plain_cookie, nullptr));
      if (plain_image &&
          static_cast<std::size_t>(xcb_get_image_data_length(plain_image.get())) >= image_bytes(size)) {
        grabbed = true;
        pixels = std::span<std::byte>(reinterpret_cast<std::byte*>(xcb_get_image_data(plain_image.get())),
                                      image_bytes(size));
      }
    }
    const auto captured_at = std::chrono::steady_clock::now();
    Reply<xcb_xfixes_get_cursor_image_reply_t> cursor;
    Reply<xcb_translate_coordinates_reply_t> origin;
    if (want_cursor) {
      cursor.reset(xcb_xfixes_get_cursor_image_reply(c, cursor_cookie, nullptr));
      if (is_window()) origin.reset(xcb_translate_coordinates_reply(c, origin_cookie, nullptr));
    }
    if (connection.broken()) return fail("lost the connection to the X server");
    if (!grabbed) {
      // The window changed size between naming and grabbing, or went away.
      if (is_window()) pixmap_stale = true;
      return std::optional<Next>();
    }
    if (!still_shown_after_grab()) return std::optional<Next>();

    if (cursor && (!is_window() || origin)) {
      const std::int64_t origin_x = is_window() ? origin->dst_x : area.x;
      const std::int64_t origin_y = is_window() ? origin->dst_y : area.y;
      pointer = std::pair<std::int16_t, std::int16_t>{cursor->x, cursor->y};
      shown = Rect{static_cast<std::int32_t>(origin_x), static_cast<std::int32_t>(origin_y),
                   size.width, size.height};
      const auto* argb = xcb_xfixes_get_cursor_image_cursor_image(cursor.get());
      const auto count =
          static_cast<std::size_t>(xcb_xfixes_get_cursor_image_cursor_image_length(cursor.get()));
      composite_cursor(pixels, std::size_t{size.width} * 4, size.width, size.height,
                       CursorImage{{argb, count}, cursor->width, cursor->height,
                                   std::int64_t{cursor->x} - cursor->xhot - origin_x,
                                   std::int64_t{cursor->y} - cursor->yhot - origin_y});
    }

    Frame frame;
    frame.pixels = pixels;
    frame.stride = std::size_t{size.width} * 4;
    frame.size = size;
    frame.captured_at = captured_at;
    frame.size_changed = size != last_size;
    last_size = size;
    return std::optional<Next>(handler.on_frame(frame));
  }
};

CaptureSession::CaptureSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
CaptureSession::CaptureSession(CaptureSession&&) noexcept = default;
CaptureSession& CaptureSession::operator=(CaptureSession&&) noexcept = default;
CaptureSession::~CaptureSession() = default;

Result<CaptureSession> CaptureSession::open(Connection connection, CaptureItem item,
                                            CaptureOptions options) {
  if (options.cursor && !connection.extensions().xfixes) {
    return fail("the X server lacks the XFIXES extension needed to capture the cursor");
  }
  auto state = std::make_unique<State>(std::move(connection), item, options);
  Result<void> opened = std::holds_alternative<DisplayItem>(item)
                            ? state->open_display(std::get<DisplayItem>(item).position)
                            : state->open_window(std::get<WindowItem>(item).window);
  if (!opened) return std::unexpected(opened.error());
  state->last_size = state->item_size;
  if (auto watched = state->watch_changes(); !watched) return std::unexpected(watched.error());

  state->quit = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!*state->quit) return fail(errno_text("cannot create the capture's quit event"));
  state->timer = UniqueFd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!state->timer) return fail(errno_text("cannot create the capture timer"));
  if (state->connection.extensions().shm) {
    if (auto ok = state->shm.reserve(state->connection, image_bytes(state->item_size)); !ok) {
      return std::unexpected(ok.error());
    }
  }
  xcb_flush(state->connection.raw());
  return CaptureSession(std::move(state));
}

Size CaptureSession::item_size() const { return state_->item_size; }

QuitHandle CaptureSession::quit_handle() const { return QuitHandle(state_->quit); }

Result<CaptureEnd> CaptureSession::run(FrameHandler& handler) {
  State& s = *state_;
  xcb_connection_t* c = s.connection.raw();
  struct StopTimer {
    int fd;
    ~StopTimer() {
      const itimerspec off{};
      ::timerfd_settime(fd, 0, &off, nullptr);
    }
  } stop_timer{s.timer.get()};

  pollfd fds[3] = {{s.connection.fd(), POLLIN, 0}, {s.timer.get(), POLLIN, 0}, {s.quit->get(), POLLIN, 0}};
  for (;;) {
    // Replies read while grabbing may have brought events along; take every queued one first,
    // so that a window closed since the last frame is not grabbed again.
    s.drain_events();
    if (s.connection.broken()) return fail("lost the connection to the X server");
    if (!s.closed && s.area_stale) {
      if (auto ok = s.refresh_area(); !ok) return std::unexpected(ok.error());
    }
    if (s.closed) {
      handler.on_closed();
      return CaptureEnd::Closed;
    }

    const auto now = std::chrono::steady_clock::now();
    if (s.schedule->pointer_check_due(now)) {
      if (s.pointer_moved()) s.schedule->changed();
      s.schedule->pointer_checked(now);
      continue;  // its round trip may have brought events along
    }
    if (s.schedule->due(now)) {
      s.schedule->grabbed(now);
      // Forgotten before the grab: whatever changes from here on is reported again.
      xcb_damage_subtract(c, s.damage, XCB_NONE, XCB_NONE);
      Result<std::optional<Next>> next = s.grab_and_deliver(handler);
      if (!next) return std::unexpected(next.error());
      if (*next == Next::Stop) return CaptureEnd::Stopped;
      continue;
    }
    if (auto armed = arm_timer(s.timer.get(), s.schedule->next(now)); !armed) {
      return std::unexpected(armed.error());
    }
    xcb_flush(c);

    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text("capture loop poll failed"));
    }
    if (fds[2].revents != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] ssize_t ignored = ::read(s.quit->get(), &count, sizeof count);
      return CaptureEnd::Quit;
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t expirations = 0;
      [[maybe_unused]] ssize_t ignored = ::read(s.timer.get(), &expirations, sizeof expirations);
    }
    // Errors and hang-ups on the X connection show as xcb's error state at the top.
  }
}

}  // namespace platform::x11
