// A top-level X window for tests, owned by a process other than the test's.
//   x11_test_window [--title T] [--size WxH] [--position X,Y] [--colour RRGGBB] [--tool]
//                   [--animate MS]
// Prints "ready <window id>" once the window is mapped, then obeys lines on standard input:
// "resize W H", "title T", "unmap", "map", "destroy". Ends at the end of its input. With
// --animate, a small square moves across the window every MS milliseconds, so the screen keeps
// changing.

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

namespace {

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return atom;
}

void set_title(xcb_connection_t* c, xcb_window_t window, const std::string& title) {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, intern(c, "_NET_WM_NAME"),
                      intern(c, "UTF8_STRING"), 8, static_cast<std::uint32_t>(title.size()),
                      title.data());
  // Old clients read WM_NAME; keep only its ASCII so it stays valid Latin-1.
  std::string ascii;
  for (char ch : title) ascii.push_back(static_cast<unsigned char>(ch) < 0x80 ? ch : '?');
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(ascii.size()), ascii.data());
}

// Moves a square across `window` until `stop` is set. Only this thread reads events once the
// window is up, so it drops the errors of drawing into a window that is gone.
void animate(xcb_connection_t* c, xcb_window_t window, std::uint32_t background,
             std::chrono::milliseconds period, const std::atomic<bool>& stop) {
  const xcb_gcontext_t erase = xcb_generate_id(c);
  const xcb_gcontext_t paint = xcb_generate_id(c);
  const std::uint32_t erase_colour = background;
  const std::uint32_t paint_colour = background ^ 0xffffff;
  xcb_create_gc(c, erase, window, XCB_GC_FOREGROUND, &erase_colour);
  xcb_create_gc(c, paint, window, XCB_GC_FOREGROUND, &paint_colour);
  constexpr std::int16_t kSide = 32;
  std::int16_t x = 0;
  auto next = std::chrono::steady_clock::now();
  while (!stop.load()) {
    const xcb_rectangle_t old_square{x, 0, kSide, kSide};
    x = static_cast<std::int16_t>((x + 8) % 512);
    const xcb_rectangle_t new_square{x, 0, kSide, kSide};
    xcb_poly_fill_rectangle(c, window, erase, 1, &old_square);
    xcb_poly_fill_rectangle(c, window, paint, 1, &new_square);
    xcb_flush(c);
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) std::free(event);
    next += period;
    std::this_thread::sleep_until(next);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string title = "test window";
  unsigned width = 320, height = 240;
  int x = 0, y = 0;
  std::uint32_t colour = 0x2060c0;
  bool tool = false;
  int animate_ms = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (arg == "--title") {
      title = value;
      ++i;
    } else if (arg == "--size") {
      std::sscanf(value, "%ux%u", &width, &height);
      ++i;
    } else if (arg == "--position") {
      std::sscanf(value, "%d,%d", &x, &y);
      ++i;
    } else if (arg == "--colour") {
      colour = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 16));
      ++i;
    } else if (arg == "--animate") {
      animate_ms = std::atoi(value);
      ++i;
    } else if (arg == "--tool") {
      tool = true;
    } else {
      std::cerr << "unknown argument " << arg << "\n";
      return 2;
    }
  }

  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::cerr << "cannot connect to the X server\n";
    return 1;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t window = xcb_generate_id(c);
  const std::uint32_t values[] = {colour, XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_EXPOSURE};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, static_cast<std::int16_t>(x),
                    static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                    static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  set_title(c, window, title);
  if (tool) {
    const xcb_atom_t utility = intern(c, "_NET_WM_WINDOW_TYPE_UTILITY");
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, intern(c, "_NET_WM_WINDOW_TYPE"),
                        XCB_ATOM_ATOM, 32, 1, &utility);
  }
  xcb_map_window(c, window);
  xcb_flush(c);
  for (;;) {
    xcb_generic_event_t* event = xcb_wait_for_event(c);
    if (event == nullptr) return 1;
    const bool exposed = (event->response_type & 0x7f) == XCB_EXPOSE;
    std::free(event);
    if (exposed) break;
  }
  std::cout << "ready " << window << std::endl;
  std::atomic<bool> stop_animation{false};
  std::thread animation;
  if (animate_ms > 0) {
    animation = std::thread(animate, c, window, colour, std::chrono::milliseconds(animate_ms),
                            std::cref(stop_animation));
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.starts_with("resize ")) {
      unsigned w = 0, h = 0;
      std::sscanf(line.c_str() + 7, "%u %u", &w, &h);
      const std::uint32_t size[] = {w, h};
      xcb_configure_window(c, window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    } else if (line.starts_with("title ")) {
      set_title(c, window, line.substr(6));
    } else if (line == "unmap") {
      xcb_unmap_window(c, window);
    } else if (line == "map") {
      xcb_map_window(c, window);
    } else if (line == "destroy") {
      xcb_destroy_window(c, window);
    }
    // A round trip makes the change visible to other clients before we answer.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    std::cout << "done" << std::endl;
  }
  stop_animation = true;
  if (animation.joinable()) animation.join();
  xcb_disconnect(c);
  return 0;
}
