/*
 * Drives X11 capture sessions against a test X server. Tests paint override-redirect windows or
 * start a tool window, then open a session on a display position or window id over a connection of
 * its own. Each session runs with a RecordingHandler, which copies every frame into a Seen record
 * and asks its decide callback whether to go on. The callbacks change the server between frames:
 * repaint, unmap, resize, delete monitors or stop the server. The checks then cover sizes,
 * size_changed marks, pixel colours, frame timing and how the run ended. run_for and
 * run_for_at_most end a running loop from another thread through a QuitHandle.
 */
#include <gtest/gtest.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11/capture_session.hpp"
#include "platform/x11/cursor.hpp"
#include "platform/x11/monitors.hpp"
#include "tests/x11/x11_test_env.hpp"

namespace {

using namespace platform::x11;
using namespace std::chrono_literals;
using x11_test::XvfbTest;

// Field order follows the frame's BGRA byte layout, so pixel_at fills it straight from the first
// three bytes and ignores the fourth.
struct Pixel {
  std::uint8_t b, g, r;
  friend bool operator==(const Pixel&, const Pixel&) = default;
};
// Reads four bytes per column and stride bytes per row from the start; for x=3, y=1 and a stride
// of 16 that is byte 28. Callers keep x and y inside the frame's size.
Pixel pixel_at(const Frame& frame, std::uint32_t x, std::uint32_t y) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(frame.pixels.data()) + y * frame.stride + x * 4;
  return Pixel{p[0], p[1], p[2]};
}
// In b, g, r order these are the colours that the 0xff0000 and 0x00c800 window backgrounds painted
// below show in a frame.
constexpr Pixel kRed{0, 0, 255};
constexpr Pixel kGreen{0, 200, 0};

// What a test wants to know of each frame, copied out while the frame is valid.
struct Seen {
  // The Frame passed to on_frame is only read during that call, so everything a test needs later
  // is copied here.
  Size size;
  bool size_changed;
  std::vector<std::byte> pixels;
  std::size_t stride;
  // Lets a test check that frames arrive on the thread that called run.
  std::thread::id thread;
  // Used by the timing tests to measure the gaps between frames.
  std::chrono::steady_clock::time_point captured_at;
  // Wraps the stored pixels and stride in a Frame so pixel_at can be reused; only those two fields
  // matter to it. Once keep_all_pixels has cleared older records, only the newest may be read this
  // way.
  Pixel at(std::uint32_t x, std::uint32_t y) const {
    Frame frame;
    frame.pixels = pixels;
    frame.stride = stride;
    return pixel_at(frame, x, y);
  }
};

// Records every frame and close call of a session. Its default decide returns Stop, so a test that
// leaves decide alone gets exactly one frame and CaptureEnd::Stopped.
class RecordingHandler : public FrameHandler {
 public:
  // Decides after each frame (given all frames so far) whether to go on.
  std::function<Next(const std::vector<Seen>&)> decide = [](const auto&) { return Next::Stop; };
  std::vector<Seen> frames;
  // Counts on_closed calls; the tests expect it to stay 0 or reach exactly 1.
  int closed = 0;
  // Large screens: only the newest frame keeps its pixels.
  bool keep_all_pixels = true;

  Next on_frame(const Frame& frame) override {
    // With keep_all_pixels off, the previous record's pixels are dropped before the new record is
    // added, so at most one full frame is held at a time.
    if (!keep_all_pixels && !frames.empty()) frames.back().pixels = {};
    frames.push_back(Seen{frame.size, frame.size_changed,
                          std::vector<std::byte>(frame.pixels.begin(), frame.pixels.end()),
                          frame.stride, std::this_thread::get_id(), frame.captured_at});
    // A frame after on_closed fails the test but is still recorded and passed to decide.
    EXPECT_EQ(closed, 0) << "a frame after the item closed";
    // decide sees the whole history, so a test can act at a given frame count, such as changing
    // the server at the first or second frame.
    return decide(frames);
  }
  void on_closed() override { ++closed; }
};

// Fixture on an Xvfb server. Its own connection paints windows and moves the pointer, while each
// session opens a second connection to the same display.
class X11Capture : public XvfbTest {
 protected:
  // A window of this process, mapped and painted with its background colour.
  xcb_window_t paint_window(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h,
                            std::uint32_t rgb) {
    // Creates a top-level window with the given background, maps it, and waits until the server
    // has done both.
    xcb_connection_t* c = connection().raw();
    const xcb_window_t window = xcb_generate_id(c);
    // X takes the values in ascending mask-bit order, so the back pixel comes before
    // override-redirect. Setting override-redirect to 1 keeps a window manager from moving the
    // window away from x and y.
    const std::uint32_t values[] = {rgb, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, connection().root(), x, y, w, h, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, connection().screen().root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, window);
    sync();
    return window;
  }
  // The GetInputFocus reply only comes after the server has handled every earlier request on this
  // connection, which makes this a round trip; the reply itself is freed unread.
  void sync() {
    xcb_connection_t* c = connection().raw();
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }
  // Repaints a window with its background, so that something on the screen changes.
  void repaint(xcb_window_t window) {
    // Zero width and height clear to the window's edges, with exposures off. Only a flush follows,
    // with no round trip, since the point is just to make the screen change.
    xcb_clear_area(connection().raw(), 0, window, 0, 0, 0, 0);
    xcb_flush(connection().raw());
  }
  void move_pointer(std::int16_t x, std::int16_t y) {
    // With no source window, the pointer goes to x and y of the root wherever it was before.
    xcb_warp_pointer(connection().raw(), XCB_NONE, connection().root(), 0, 0, 0, 0, x, y);
    sync();
  }

  // Runs the xrandr command against the test's server, as another client would.
  void xrandr(const std::vector<std::string>& args) {
    // Stderr is kept quiet. A nonzero exit fails the test, and so does no exit within 20 s, since
    // wait_for then gives no value.
    test_support::ChildProcess::Options quiet;
    quiet.quiet_stderr = true;
    auto process = xvfb().spawn("xrandr", args, quiet);
    ASSERT_EQ(process.wait_for(20s), std::optional<int>(0)) << "xrandr " << args.at(0);
  }

  // A still picture comes again after `repeat_after`; short by default, so that tests of other
  // things need nothing on the screen to move.
  Result<CaptureSession> open(CaptureItem item, bool cursor = false,
                              std::chrono::nanoseconds repeat_after = 10ms) {
    // Opens a fresh connection that the session takes over, leaving the fixture's own connection
    // free for painting.
    auto own = Connection::open(xvfb().display());
    if (!own) return std::unexpected(own.error());
    return CaptureSession::open(std::move(*own), item,
                                CaptureOptions{.cursor = cursor, .repeat_after = repeat_after});
  }
  // Runs the session for about `period` (less if it ends by itself), then asks it to quit.
  CaptureEnd run_for(CaptureSession& session, FrameHandler& handler, std::chrono::milliseconds period) {
    // Taken before run starts, so this thread can still request a quit while the worker is blocked
    // in run.
    QuitHandle quit = session.quit_handle();
    auto result = std::async(std::launch::async, [&] { return session.run(handler); });
    // If run ends by itself within the period, no quit is requested and get returns at once.
    if (result.wait_for(period) == std::future_status::timeout) quit.request_quit();
    auto end = result.get();
    EXPECT_TRUE(end) << end.error().message;
    // A failed run is reported by the EXPECT above, and Stopped is returned in place of a value.
    return end.value_or(CaptureEnd::Stopped);
  }
};

TEST(X11Cursor, CompositesPremultipliedArgbOverBgraWithClipping) {
  // A 4x2 frame of mid grey with the fourth byte set, so we can see it is kept.
  std::array<std::byte, 4 * 4 * 2> frame;
  // Every colour byte starts at 100 and every fourth byte at 0x11.
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = std::byte{static_cast<std::uint8_t>((i % 4 == 3) ? 0x11 : 100)};
  // 2x2 cursor: opaque red, transparent, half-transparent white (premultiplied 0x80), opaque blue.
  const std::uint32_t cursor[] = {0xffff0000, 0x00000000, 0x80808080, 0xff0000ff};
  // The cursor pixel at (col,row) lands on frame pixel (3+col, row). Only its left column, opaque
  // red over half white, falls inside; the right column at x=4 is clipped.
  composite_cursor(frame, 16, 4, 2, CursorImage{cursor, 2, 2, 3, 0});  // right half clipped
  auto px = [&](int x, int y) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(frame.data()) + y * 16 + x * 4;
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  // Opaque red replaces the colour bytes, and the fourth byte keeps 0x11 in every case.
  EXPECT_EQ(px(3, 0), (std::array<int, 4>{0, 0, 255, 0x11}));
  // Premultiplied over: the cursor's 128 plus 100 times (255-128)/255, about 49.8, which the test
  // expects as 50 in each colour byte.
  EXPECT_EQ(px(3, 1), (std::array<int, 4>{128 + 50, 128 + 50, 128 + 50, 0x11}));
  EXPECT_EQ(px(2, 0), (std::array<int, 4>{100, 100, 100, 0x11}));
  EXPECT_EQ(px(0, 1), (std::array<int, 4>{100, 100, 100, 0x11}));

  // Left of and above the frame, and wholly outside it.
  composite_cursor(frame, 16, 4, 2, CursorImage{cursor, 2, 2, -1, -1});
  // At (-1,-1) only the cursor's bottom-right pixel, opaque blue, falls inside at (0,0), which in
  // BGRA order puts 255 in the first byte.
  EXPECT_EQ(px(0, 0), (std::array<int, 4>{255, 0, 0, 0x11}));
  const auto before = frame;
  // At x=4 the cursor lies wholly right of the frame, and at (-2,-2) wholly above and left of it.
  // A span of 3 values for a 2x2 image must also leave the frame untouched, as the comparison with
  // the copy checks.
  composite_cursor(frame, 16, 4, 2, CursorImage{cursor, 2, 2, 4, 0});
  composite_cursor(frame, 16, 4, 2, CursorImage{cursor, 2, 2, -2, -2});
  composite_cursor(frame, 16, 4, 2, CursorImage{std::span(cursor, 3), 2, 2, 0, 0});  // short image
  EXPECT_EQ(frame, before);
}

TEST_F(X11Capture, DisplayShowsAPaintedWindowAtItsPlace) {
  paint_window(100, 50, 200, 100, 0xff0000);
  move_pointer(600, 450);
  // Display positions count from 1 (position 0 fails below). The only display here is the whole
  // screen, so the item's size equals the server's.
  auto session = open(DisplayItem{1});
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_EQ(session->item_size(), (Size{kWidth, kHeight}));

  RecordingHandler handler;
  // run is called on this thread, and the default decide stops after one frame.
  auto end = session->run(handler);
  ASSERT_TRUE(end) << end.error().message;
  EXPECT_EQ(*end, CaptureEnd::Stopped);
  ASSERT_EQ(handler.frames.size(), 1u);
  const Seen& frame = handler.frames.front();
  EXPECT_EQ(frame.size, (Size{kWidth, kHeight}));
  EXPECT_FALSE(frame.size_changed);
  EXPECT_EQ(frame.stride, kWidth * 4);
  EXPECT_EQ(frame.thread, std::this_thread::get_id());
  // The window covers x 100..299 and y 50..149. Its corners and middle must be red; the pixel one
  // past each edge and a far corner must not.
  for (auto [x, y] : {std::pair{100u, 50u}, {299u, 149u}, {200u, 100u}}) {
    EXPECT_EQ(frame.at(x, y), kRed) << x << "," << y;
  }
  for (auto [x, y] : {std::pair{99u, 50u}, {300u, 100u}, {200u, 150u}, {5u, 5u}}) {
    EXPECT_NE(frame.at(x, y), kRed) << x << "," << y;
  }
}

TEST_F(X11Capture, CursorIsDrawnWhereThePointerIs) {
  // The whole screen is green, so any other pixel comes from the cursor. Both runs use a fresh
  // session with the pointer at (200,200).
  paint_window(0, 0, kWidth, kHeight, 0x00c800);
  move_pointer(200, 200);
  for (bool cursor : {false, true}) {
    auto session = open(DisplayItem{1}, cursor);
    ASSERT_TRUE(session) << session.error().message;
    RecordingHandler handler;
    ASSERT_TRUE(session->run(handler));
    ASSERT_EQ(handler.frames.size(), 1u);
    int changed_near = 0;
    int changed_far = 0;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        if (handler.frames[0].at(x, y) == kGreen) continue;
        // A pixel counts as near when it is within 64 of the pointer on each side. The test is
        // written as x + 64 > 200 so that unsigned values below 64 do not wrap.
        const bool near = x + 64 > 200 && x < 200 + 64 && y + 64 > 200 && y < 200 + 64;
        ++(near ? changed_near : changed_far);
      }
    }
    // Nothing away from the pointer may change with the cursor on or off; only with it on must
    // something near the pointer change.
    EXPECT_EQ(changed_far, 0);
    if (cursor) {
      EXPECT_GT(changed_near, 0);
    } else {
      EXPECT_EQ(changed_near, 0);
    }
  }
}

TEST_F(X11Capture, WindowByIdEvenWhenCovered) {
  auto target = x11_test::open_tool_window(xvfb(), {"--size", "320x240", "--position", "40,40",
                                                    "--colour", "00c800"});
  // The tool window at (40,40) is wholly under this red window. Red in the frame would therefore
  // mean the screen was read instead of the window's own contents.
  paint_window(0, 0, kWidth, kHeight, 0xff0000);  // covers it completely
  move_pointer(100, 100);

  auto session = open(WindowItem{target.id}, /*cursor=*/true);
  ASSERT_TRUE(session) << session.error().message;
  // A window item is sized as the window, not as the screen.
  EXPECT_EQ(session->item_size(), (Size{320, 240}));
  RecordingHandler handler;
  ASSERT_TRUE(session->run(handler));
  ASSERT_EQ(handler.frames.size(), 1u);
  const Seen& frame = handler.frames[0];
  EXPECT_EQ(frame.size, (Size{320, 240}));
  EXPECT_EQ(frame.at(0, 0), kGreen);
  EXPECT_EQ(frame.at(319, 239), kGreen);
  // The pointer at (100,100) of the screen is at (60,60) of the window.
  int changed = 0;
  for (std::uint32_t y = 0; y < 240; ++y) {
    for (std::uint32_t x = 0; x < 320; ++x) changed += frame.at(x, y) != kGreen;
  }
  EXPECT_GT(changed, 0);
  EXPECT_NE(frame.at(60, 60), kGreen);  // the hotspot pixel of the default cursor
}

TEST_F(X11Capture, OpeningSomethingThatIsNotThereFails) {
  // An id no window has here, then display positions 2 and 0, which this server does not offer.
  // For zero, the test only checks that opening fails.
  auto no_window = open(WindowItem{0x7fffff});
  ASSERT_FALSE(no_window);
  EXPECT_EQ(no_window.error().message, "window not found");
  auto no_display = open(DisplayItem{2});
  ASSERT_FALSE(no_display);
  EXPECT_EQ(no_display.error().message, "no display at position 2");
  auto zero = open(DisplayItem{0});
  ASSERT_FALSE(zero);
}

// Servers without an optional extension: the plain GetImage path, or a clear refusal.
TEST(X11CaptureWithout, MitShmStillCapturesTheDisplay) {
  // Starts the server with MIT-SHM turned off, which the painter's connection confirms before
  // capturing.
  auto xvfb = test_support::Xvfb::start(320, 200, {"-extension", "MIT-SHM"});
  auto painter = Connection::open(xvfb.display());
  ASSERT_TRUE(painter) << painter.error().message;
  EXPECT_FALSE(painter->extensions().shm);
  xcb_connection_t* c = painter->raw();
  const xcb_window_t window = xcb_generate_id(c);
  const std::uint32_t red = 0xff0000;
  // No override-redirect here, so there is a single value for the one mask bit.
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, painter->root(), 10, 10, 50, 50, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, painter->screen().root_visual, XCB_CW_BACK_PIXEL,
                    &red);
  xcb_map_window(c, window);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

  // A second connection is opened for the session and moved into it.
  auto session = CaptureSession::open(std::move(*Connection::open(xvfb.display())), DisplayItem{1},
                                      CaptureOptions{.cursor = true, .repeat_after = 10ms});
  ASSERT_TRUE(session) << session.error().message;
  RecordingHandler handler;
  // On a still screen, frames after the first can only come from the 10 ms repeat. Each of the
  // three must still show the red square at 10..59 and not at 60.
  handler.decide = [](const std::vector<Seen>& frames) {
    return frames.size() < 3 ? Next::Continue : Next::Stop;
  };
  ASSERT_TRUE(session->run(handler));
  ASSERT_EQ(handler.frames.size(), 3u);
  for (const Seen& frame : handler.frames) {
    EXPECT_EQ(frame.size, (Size{320, 200}));
    EXPECT_EQ(frame.at(10, 10), kRed);
    EXPECT_EQ(frame.at(59, 59), kRed);
    EXPECT_NE(frame.at(60, 60), kRed);
  }
}

TEST(X11CaptureWithout, CompositeOrXfixesIsAClearError) {
  {
    // Window capture without Composite must fail at open, with a message naming the extension.
    auto xvfb = test_support::Xvfb::start(320, 200, {"-extension", "Composite"});
    auto own = Connection::open(xvfb.display());
    ASSERT_TRUE(own);
    auto window = x11_test::open_tool_window(xvfb, {"--size", "100x100"});
    auto session = CaptureSession::open(std::move(*own), WindowItem{window.id}, CaptureOptions{});
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message,
              "the X server lacks the Composite extension needed to capture a window");
  }
  {
    auto xvfb = test_support::Xvfb::start(320, 200, {"-extension", "XFIXES"});
    auto session = CaptureSession::open(std::move(*Connection::open(xvfb.display())),
                                        DisplayItem{1}, CaptureOptions{.cursor = true});
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message,
              "the X server lacks the XFIXES extension needed to capture the cursor");
    // The same server opens a session once the cursor is not asked for, so XFIXES is needed only
    // for drawing the cursor.
    session = CaptureSession::open(std::move(*Connection::open(xvfb.display())), DisplayItem{1},
                                   CaptureOptions{.cursor = false});
    EXPECT_TRUE(session) << session.error().message;
  }
}

TEST_F(X11Capture, DestroyedWindowClosesTheItemOnce) {
  auto target = x11_test::open_tool_window(xvfb(), {"--size", "200x100"});
  auto session = open(WindowItem{target.id});
  ASSERT_TRUE(session) << session.error().message;
  RecordingHandler handler;
  // The window is destroyed at the second frame. Because decide returns Continue for up to 1000
  // frames, the run must end by itself, with Closed and a single on_closed call.
  handler.decide = [&](const std::vector<Seen>& frames) {
    if (frames.size() == 2) target.command("destroy");
    return frames.size() < 1000 ? Next::Continue : Next::Stop;
  };
  auto end = session->run(handler);
  ASSERT_TRUE(end) << end.error().message;
  EXPECT_EQ(*end, CaptureEnd::Closed);
  EXPECT_EQ(handler.closed, 1);
  EXPECT_LT(handler.frames.size(), 1000u);
}

TEST_F(X11Capture, UnmappedWindowPausesFramesUntilMappedAgain) {
  auto target = x11_test::open_tool_window(xvfb(), {"--size", "200x100", "--colour", "00c800"});
  auto session = open(WindowItem{target.id});
  ASSERT_TRUE(session) << session.error().message;

  // The window is unmapped at the second frame (the server has done it when "done" comes back)
  // and mapped again from another thread a while later; no frame may come in between.
  std::atomic<bool> map_sent = false;
  std::thread mapper;
  std::vector<bool> after_map;
  RecordingHandler handler;
  handler.decide = [&](const std::vector<Seen>& frames) {
    // Records, for each frame, whether the map had already been sent. Frames one and two see
    // false, and the run stops at the third frame seen after the map, so exactly five entries
    // prove no frame came while the window was unmapped.
    after_map.push_back(map_sent.load());
    if (frames.size() == 2) {
      target.command("unmap");
      // The mapper captures locals by reference, so it is joined right after run returns and
      // before any ASSERT can leave the test.
      mapper = std::thread([&] {
        std::this_thread::sleep_for(300ms);
        // Set before the map request, so any frame the map brings sees true.
        map_sent = true;
        target.command("map");
      });
    }
    // Repainting at every frame keeps changes coming, so frames resume soon after the map.
    repaint(target.id);
    const auto resumed = std::count(after_map.begin(), after_map.end(), true);
    return resumed < 3 && frames.size() < 1000 ? Next::Continue : Next::Stop;
  };
  auto end = session->run(handler);
  if (mapper.joinable()) mapper.join();
  ASSERT_TRUE(end) << end.error().message;
  EXPECT_EQ(*end, CaptureEnd::Stopped);
  EXPECT_EQ(handler.closed, 0);
  ASSERT_EQ(after_map.size(), 5u) << "frames arrived while the window was unmapped";
  for (const Seen& frame : handler.frames) {
    EXPECT_EQ(frame.size, (Size{200, 100}));
    EXPECT_EQ(frame.at(199, 99), kGreen);
  }
}

TEST_F(X11Capture, OwnerExitClosesTheItem) {
  auto target = x11_test::open_tool_window(xvfb(), {"--size", "200x100"});
  auto session = open(WindowItem{target.id});
  ASSERT_TRUE(session) << session.error().message;
  RecordingHandler handler;
  handler.decide = [&](const std::vector<Seen>& frames) {
    // Stopping the owning process after the first frame must end the run with Closed, since decide
    // never stops it.
    if (frames.size() == 1) target.process.stop();
    return Next::Continue;
  };
  auto end = session->run(handler);
  ASSERT_TRUE(end) << end.error().message;
  EXPECT_EQ(*end, CaptureEnd::Closed);
  EXPECT_EQ(handler.closed, 1);
}

TEST_F(X11Capture, ResizedWindowComesAtItsNewSize) {
  auto target = x11_test::open_tool_window(xvfb(), {"--size", "320x240", "--colour", "00c800"});
  auto session = open(WindowItem{target.id});
  ASSERT_TRUE(session) << session.error().message;
  RecordingHandler handler;
  int after_resize = 0;
  handler.decide = [&](const std::vector<Seen>& frames) {
    // Frames may still come at the old size after the resize request; the run stops after the
    // third frame at 200x150.
    if (frames.size() == 1) target.command("resize 200 150");
    if (frames.back().size == Size{200, 150}) ++after_resize;
    return after_resize < 3 ? Next::Continue : Next::Stop;
  };
  auto end = session->run(handler);
  ASSERT_TRUE(end) << end.error().message;

  const auto& frames = handler.frames;
  EXPECT_EQ(frames.front().size, (Size{320, 240}));
  EXPECT_FALSE(frames.front().size_changed);
  auto first_new = std::find_if(frames.begin(), frames.end(),
                                [](const Seen& f) { return f.size == Size{200, 150}; });
  ASSERT_NE(first_new, frames.end());
  // Only the first frame at the new size carries size_changed, and its rows are packed at 200*4
  // bytes.
  EXPECT_TRUE(first_new->size_changed);
  for (auto it = first_new; it != frames.end(); ++it) {
    EXPECT_EQ(it->size, (Size{200, 150}));
    EXPECT_EQ(it->size_changed, it == first_new);
    EXPECT_EQ(it->stride, 200u * 4);
    EXPECT_EQ(it->at(199, 149), kGreen);
  }
}

TEST_F(X11Capture, AStillScreenGivesItsFirstFrameAtOnceThenAboutOneASecond) {
  move_pointer(300, 200);
  // The pointer stays still and nothing paints, so after the first frame only the 1 s repeat
  // brings frames.
  auto session = open(DisplayItem{1}, /*cursor=*/true, 1s);
  ASSERT_TRUE(session) << session.error().message;
  RecordingHandler handler;
  handler.decide = [](const std::vector<Seen>&) { return Next::Continue; };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_for(*session, handler, 2500ms), CaptureEnd::Quit);
  const auto& frames = handler.frames;
  ASSERT_GE(frames.size(), 2u);  // the first, then at least one repeat
  // In 2.5 s that means the first frame at once and one or two repeats, with room for timing
  // slack. Gaps over 500 ms show repeats are not sent early.
  EXPECT_LE(frames.size(), 4u);
  EXPECT_LT(frames.front().captured_at - started, 1s);
  for (std::size_t i = 1; i < frames.size(); ++i) {
    EXPECT_GT(frames[i].captured_at - frames[i - 1].captured_at, 500ms) << i;
  }
}

// Which screen changes bring frames: those of the captured item, at most one per refresh
// interval (Xvfb gives no rate: 60 Hz), and no others.
struct Change {
  // Used as the test name suffix and by PrintTo in gtest messages.
  const char* name;
  bool capture_window;     // the window under test, else the display
  bool captured_animates;  // the window under test moves a square every 4 ms
  bool other_animates;     // another window does
  bool brings_frames;
  friend void PrintTo(const Change& change, std::ostream* out) { *out << change.name; }
};

class X11CaptureChanges : public X11Capture, public ::testing::WithParamInterface<Change> {};

TEST_P(X11CaptureChanges, ChangesOfTheCapturedItemBringFramesAtMostAtTheRefreshRate) {
  const Change& change = GetParam();
  std::vector<std::string> captured_args = {"--size", "320x240", "--position", "10,10"};
  if (change.captured_animates) captured_args.insert(captured_args.end(), {"--animate", "4"});
  auto captured = x11_test::open_tool_window(xvfb(), captured_args);
  // Kept in scope to the end so the other window animates throughout the run.
  std::optional<x11_test::ToolWindow> other;
  if (change.other_animates) {
    other = x11_test::open_tool_window(xvfb(), {"--size", "200x200", "--position", "400,200",
                                                "--animate", "4"});
  }
  // No repeats: only changes bring frames after the first.
  auto session = change.capture_window ? open(WindowItem{captured.id}, false, std::chrono::hours(1))
                                       : open(DisplayItem{1}, false, std::chrono::hours(1));
  // The hour-long repeat means only changes bring frames after the first.
  ASSERT_TRUE(session) << session.error().message;
  RecordingHandler handler;
  handler.decide = [](const std::vector<Seen>&) { return Next::Continue; };
  EXPECT_EQ(run_for(*session, handler, 1500ms), CaptureEnd::Quit);

  const auto& frames = handler.frames;
  ASSERT_FALSE(frames.empty());
  if (!change.brings_frames) {
    EXPECT_EQ(frames.size(), 1u);
    return;
  }
  EXPECT_GE(frames.size(), 20u);  // about 90 on an idle machine
  // Never faster than the refresh rate: one frame per 1/60 s of the span, and the first.
  const auto span = frames.back().captured_at - frames.front().captured_at;
  // span divided by 1/60 s is the number of refresh intervals. A span of 1.4 s gives 84, allowing
  // at most 86 frames.
  EXPECT_LE(frames.size(), static_cast<std::size_t>(span / (1s / 60.0)) + 2);
}

// The third case puts the other window at (400,200), clear of the captured window's area from
// (10,10) to (330,250), so its motion must bring no frame.
INSTANTIATE_TEST_SUITE_P(
    Sources, X11CaptureChanges,
    ::testing::Values(Change{"DisplayWithAMovingWindow", false, true, false, true},
                      Change{"MovingWindow", true, true, false, true},
                      Change{"StillWindowBesideAMovingOne", true, false, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(X11Capture, PointerMotionBringsAFrameWhenTheDrawnCursorMayShowInThePicture) {
  auto target = x11_test::open_tool_window(xvfb(), {"--size", "320x240", "--position", "10,10"});
  struct Case {
    bool window;
    bool cursor;
    std::pair<std::int16_t, std::int16_t> from, to;
    std::size_t frames;
  };
  // The window spans x 10..329 and y 10..249. The cases cover the display with and without a drawn
  // cursor, and the window with the pointer moving inside it, staying far away, or stopping just
  // beyond its lower-right corner.
  const Case cases[] = {
      {false, true, {100, 100}, {300, 300}, 2},
      {false, false, {100, 100}, {300, 300}, 1},
      {true, true, {100, 100}, {200, 200}, 2},
      {true, true, {600, 450}, {620, 460}, 1},  // far from the window, on the same screen
      {true, true, {600, 450}, {340, 260}, 2},  // the cursor reaches in from beside it
  };
  for (const Case& c : cases) {
    // Each case opens a new session after moving the pointer to its start. The first frame then
    // shows it there, and the single move comes after that frame.
    move_pointer(c.from.first, c.from.second);
    // No repeats: only the pointer can bring a frame after the first.
    auto session = c.window ? open(WindowItem{target.id}, c.cursor, std::chrono::hours(1))
                            : open(DisplayItem{1}, c.cursor, std::chrono::hours(1));
    ASSERT_TRUE(session) << session.error().message;
    RecordingHandler handler;
    handler.decide = [&](const std::vector<Seen>& frames) {
      if (frames.size() == 1) move_pointer(c.to.first, c.to.second);
      return Next::Continue;
    };
    EXPECT_EQ(run_for(*session, handler, 1000ms), CaptureEnd::Quit);
    EXPECT_EQ(handler.frames.size(), c.frames)
        << "window " << c.window << " cursor " << c.cursor << " to " << c.to.first;
  }
}

TEST_F(X11Capture, QuitFromAnotherThreadEndsTheLoop) {
  // A still screen and no repeat: after the first frame nothing but the quit can wake the loop.
  auto session = open(DisplayItem{1}, false, std::chrono::hours(1));
  ASSERT_TRUE(session) << session.error().message;
  QuitHandle quit = session->quit_handle();
  std::promise<void> first_frame;
  RecordingHandler handler;
  handler.decide = [&](const std::vector<Seen>& frames) {
    // frames.size() equals 1 only once, so the promise is set once.
    if (frames.size() == 1) first_frame.set_value();
    return Next::Continue;
  };
  auto result = std::async(std::launch::async, [&] { return session->run(handler); });
  first_frame.get_future().wait();
  quit.request_quit();
  // The 10 s bound makes a loop that ignores the quit fail the test instead of hanging it.
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  auto end = result.get();
  ASSERT_TRUE(end) << end.error().message;
  EXPECT_EQ(*end, CaptureEnd::Quit);
  EXPECT_EQ(handler.frames.size(), 1u);
}

TEST_F(X11Capture, ServerGoingAwayIsAnError) {
  auto session = open(DisplayItem{1});
  ASSERT_TRUE(session) << session.error().message;
  RecordingHandler handler;
  handler.decide = [&](const std::vector<Seen>&) {
    // Stops the server at the first frame. Returning Continue keeps the loop going until it
    // notices the lost connection.
    xvfb_->stop();
    return Next::Continue;
  };
  auto end = session->run(handler);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message, "lost the connection to the X server");
}

// Resizes the screen as `xrandr -s WxH` does, to one of the sizes the server offers.
void set_screen_size(const Connection& connection, std::uint16_t width, std::uint16_t height) {
  // Looks up the requested size among those the server lists and sets it by its index.
  xcb_connection_t* c = connection.raw();
  Reply<xcb_randr_get_screen_info_reply_t> info(
      xcb_randr_get_screen_info_reply(c, xcb_randr_get_screen_info(c, connection.root()), nullptr));
  ASSERT_TRUE(info);
  const xcb_randr_screen_size_t* sizes = xcb_randr_get_screen_info_sizes(info.get());
  for (int i = 0; i < xcb_randr_get_screen_info_sizes_length(info.get()); ++i) {
    if (sizes[i].width != width || sizes[i].height != height) continue;
    // The config timestamp comes from the same screen-info reply; RandR refuses the change when it
    // no longer matches.
    Reply<xcb_randr_set_screen_config_reply_t> set(xcb_randr_set_screen_config_reply(
        c,
        xcb_randr_set_screen_config(c, connection.root(), XCB_CURRENT_TIME, info->config_timestamp,
                                    static_cast<std::uint16_t>(i), XCB_RANDR_ROTATION_ROTATE_0, 0),
        nullptr));
    // ASSERT and FAIL inside this void helper return only from it. The calling decide goes on, and
    // the test's later checks report the effect.
    ASSERT_TRUE(set);
    ASSERT_EQ(set->status, XCB_RANDR_SET_CONFIG_SUCCESS);
    return;
  }
  // Reached only when no listed size matches.
  FAIL() << "the server offers no " << width << "x" << height << " screen";
}

TEST_F(X11Capture, DisplayFollowsItsMonitorByNameAndClosesWhenItIsRemoved) {
  // Monitors as a client defines them (RandR 1.5), in the order made: "left", "right", then
  // the server's own "screen".
  xrandr({"--setmonitor", "left", "320/80x480/120+0+0", "none"});
  // xrandr takes monitor geometry as width/mm x height/mm + x + y. These are two 320x480 halves of
  // the screen, with no output behind them.
  xrandr({"--setmonitor", "right", "320/80x480/120+320+0", "none"});
  auto monitors = list_monitors(connection());
  ASSERT_TRUE(monitors);
  // Position 2 is "right", following the order in which the monitors were made.
  ASSERT_EQ(monitor_at(*monitors, 2)->name, "right");
  paint_window(0, 0, 320, 480, 0x00c800);
  paint_window(320, 0, 320, 480, 0xff0000);
  // A small window inside "right", repainted at every frame so changes keep bringing frames.
  const xcb_window_t moving = paint_window(500, 300, 20, 20, 0xff0000);
  move_pointer(5, 5);

  // Captures "right". Once "left" is deleted, "right" moves to position 1, yet every frame must
  // still be 320x480 with red corners, so the session follows the name rather than the position.
  auto session = open(DisplayItem{2});
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_EQ(session->item_size(), (Size{320, 480}));
  RecordingHandler handler;
  handler.decide = [&](const std::vector<Seen>& frames) {
    repaint(moving);
    // The monitor before it goes, so "right" is first and the whole screen second; a few
    // frames later "right" goes too.
    if (frames.size() == 1) xrandr({"--delmonitor", "left"});
    if (frames.size() == 4) xrandr({"--delmonitor", "right"});
    // The 500-frame limit ends a session that never closes, which then fails the Closed check.
    return frames.size() < 500 ? Next::Continue : Next::Stop;
  };
  auto end = session->run(handler);
  ASSERT_TRUE(end) << end.error().message;
  EXPECT_EQ(*end, CaptureEnd::Closed);
  EXPECT_EQ(handler.closed, 1);
  EXPECT_GE(handler.frames.size(), 4u);
  for (const Seen& frame : handler.frames) {
    EXPECT_EQ(frame.size, (Size{320, 480}));
    EXPECT_EQ(frame.at(0, 0), kRed);
    EXPECT_EQ(frame.at(319, 479), kRed);
  }
}

// A screen that RandR resizes while it is captured: a nested Xephyr, as Xvfb refuses.
struct ResizeCase {
  // Used as the test name suffix.
  const char* name;
  // Capture a monitor that a client set at the first screen's size: RandR leaves it as it is
  // when the screen changes, so only the screen's edges bound it.
  bool client_monitor;
  // Expected capture sizes at the three sizes of kScreens, in the same order.
  std::array<Size, 3> captured;  // at each of the screen sizes below
};
void PrintTo(const ResizeCase& resize_case, std::ostream* out) { *out << resize_case.name; }
constexpr std::array<Size, 3> kScreens = {Size{1920, 1080}, Size{1024, 768}, Size{1600, 1200}};

class X11CaptureResize : public X11Capture, public ::testing::WithParamInterface<ResizeCase> {
 protected:
  // This suite needs a server that can be resized, started at the first size of kScreens.
  test_support::Xvfb start_server() override {
    return test_support::Xvfb::start_resizable(kScreens[0].width, kScreens[0].height);
  }

  // A session that stops delivering frames must fail the test, not hang it.
  Result<CaptureEnd> run_for_at_most(CaptureSession& session, FrameHandler& handler,
                                     std::chrono::seconds limit) {
    std::promise<void> done;
    // The watchdog gets its own quit handle and the future, and requests a quit only if run has
    // not ended within the limit.
    std::thread watchdog([quit = session.quit_handle(), ended = done.get_future(), limit] {
      if (ended.wait_for(limit) == std::future_status::timeout) quit.request_quit();
    });
    Result<CaptureEnd> end = session.run(handler);
    // Set before join; otherwise the watchdog would wait out the whole limit.
    done.set_value();
    watchdog.join();
    return end;
  }
};

TEST_P(X11CaptureResize, ShrunkAndGrownScreenIsCapturedAtItsNewSize) {
  const std::array<Size, 3>& captured = GetParam().captured;
  // A client monitor of 1920x1080 at (0,0), the first screen's size.
  if (GetParam().client_monitor) xrandr({"--setmonitor", "wide", "1920/480x1080/270+0+0", "none"});
  // Green over the largest screen, 1920x1200, so every size shows green at its right edge. The red
  // 100x200 window spans x 1500..1599 and y 1000..1199.
  paint_window(0, 0, 1920, 1200, 0x00c800);
  // Partly below the first screen's bottom edge, wholly inside the last one.
  paint_window(1500, 1000, 100, 200, 0xff0000);
  const xcb_window_t moving = paint_window(10, 10, 20, 20, 0xff0000);
  move_pointer(5, 700);

  auto session = open(DisplayItem{1});
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_EQ(session->item_size(), captured[0]);
  std::size_t step = 0;
  std::size_t frames_at_step = 0;
  std::vector<bool> right_edge_shown;
  RecordingHandler handler;
  // A frame at 1920x1080 is over 8 MB, so only the newest keeps its pixels. decide and the final
  // checks read only the last frame.
  handler.keep_all_pixels = false;
  handler.decide = [&](const std::vector<Seen>& frames) {
    repaint(moving);
    const Seen& frame = frames.back();
    // Row 300 exists at every size, and green at the last column shows the frame covers its full
    // width.
    right_edge_shown.push_back(frame.at(frame.size.width - 1, 300) == kGreen);
    // Frames at an unexpected size, such as those still at the old size just after a resize, are
    // passed over, up to 300 frames in all.
    if (frame.size != captured[step]) return frames.size() < 300 ? Next::Continue : Next::Stop;
    // After two frames at the expected size, the next screen size is set. Once the third size has
    // had two frames, the run stops with step equal to 3.
    if (++frames_at_step < 2) return Next::Continue;
    if (++step == captured.size()) return Next::Stop;
    frames_at_step = 0;
    set_screen_size(connection(), static_cast<std::uint16_t>(kScreens[step].width),
                    static_cast<std::uint16_t>(kScreens[step].height));
    return Next::Continue;
  };
  auto end = run_for_at_most(*session, handler, 30s);
  ASSERT_TRUE(end) << end.error().message;
  EXPECT_EQ(*end, CaptureEnd::Stopped);
  ASSERT_FALSE(handler.frames.empty());
  ASSERT_EQ(step, captured.size()) << "last size seen " << handler.frames.back().size.width << "x"
                                   << handler.frames.back().size.height;

  // Sizes come in order, each new one marked once, every frame filling its rows.
  std::size_t at = 0;
  for (const Seen& frame : handler.frames) {
    // Sizes must follow captured in order, and only the first frame at each new size has
    // size_changed.
    if (frame.size != captured[at]) {
      ++at;
      ASSERT_LT(at, captured.size());
      ASSERT_EQ(frame.size, captured[at]);
      EXPECT_TRUE(frame.size_changed);
    } else {
      EXPECT_FALSE(frame.size_changed);
    }
    EXPECT_EQ(frame.stride, frame.size.width * 4);
  }
  EXPECT_EQ(std::count(right_edge_shown.begin(), right_edge_shown.end(), false), 0);
  const Seen& grown = handler.frames.back();
  const std::uint32_t bottom = grown.size.height - 1;
  // For the server's monitor the last frame is 1600x1200 with bottom row 1199; for the client
  // monitor it is 1600x1080 with bottom row 1079. Both rows lie inside the red window's rows
  // 1000..1199, and 50 rows up, x=1550 is red while x=1450 is green.
  EXPECT_EQ(grown.at(1599, bottom), kRed);
  EXPECT_EQ(grown.at(1550, bottom - 50), kRed);
  EXPECT_EQ(grown.at(1450, bottom - 50), kGreen);
}
INSTANTIATE_TEST_SUITE_P(
    Monitors, X11CaptureResize,
    ::testing::Values(ResizeCase{"ServersOwn", false, kScreens},
                      ResizeCase{"SetByAClient", true,
                                 {Size{1920, 1080}, Size{1024, 768}, Size{1600, 1080}}}),
    [](const ::testing::TestParamInfo<ResizeCase>& info) { return std::string(info.param.name); });

}  // namespace
