/*
 * Tests the X11 platform layer against a fresh Xvfb server that the XvfbTest fixture starts and
 * connects to for each test. The tests cover connection errors, listing monitors, listing
 * top-level and pickable windows, reading titles and owning processes, text conversion, and
 * parsing EDID product names. Windows come from three sources: the x11_test_window tool running as
 * a separate process, a real xterm, or windows this test creates on its own connection. After
 * creating windows directly, each test makes a reply round trip before it queries, so the server
 * has processed its earlier requests.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "platform/x11/connection.hpp"
#include "platform/x11/monitors.hpp"
#include "platform/x11/windows.hpp"
#include "tests/x11/x11_test_env.hpp"

namespace {

using namespace platform::x11;
using x11_test::XvfbTest;

TEST(X11Connection, NoServerIsAClearError) {
  // A display number nobody listens on, through a socket path that cannot exist.
  auto connection = Connection::open("/nonexistent/x11-socket:0");
  ASSERT_FALSE(connection);
  // Only the message prefix is checked, because the rest of the message may include details from
  // the failed connect.
  EXPECT_NE(connection.error().message.find("cannot connect to the X server"), std::string::npos);

  auto empty = Connection::open("");
  ASSERT_FALSE(empty);
  // With an empty display name, the exact message is expected, not just the prefix.
  EXPECT_EQ(empty.error().message, "cannot connect to the X server: DISPLAY is not set");
}

TEST_F(XvfbTest, ListsTheScreenAsTheOneMonitor) {
  auto monitors = list_monitors(connection());
  ASSERT_TRUE(monitors) << monitors.error().message;
  // Xvfb has one screen and no separate outputs, so the whole screen is reported as a single
  // monitor.
  ASSERT_EQ(monitors->size(), 1u);
  const MonitorInfo& monitor = monitors->front();
  EXPECT_FALSE(monitor.name.empty());
  EXPECT_EQ(monitor.bounds, (Rect{0, 0, kWidth, kHeight}));
  EXPECT_EQ(monitor.mode.width, kWidth);
  EXPECT_EQ(monitor.mode.height, kHeight);

  // Monitor positions start at 1, so the origin maps to position 1. The bounds exclude their right
  // edge: x = kWidth (640) lies just outside the screen.
  EXPECT_EQ(monitor_position_at_point(*monitors, 0, 0), 1u);
  EXPECT_EQ(monitor_position_at_point(*monitors, kWidth, 0), std::nullopt);
  // monitor_at takes the same 1-based position, so with one monitor both 0 and 2 are out of range.
  EXPECT_TRUE(monitor_at(*monitors, 1));
  EXPECT_FALSE(monitor_at(*monitors, 0));
  EXPECT_FALSE(monitor_at(*monitors, 2));
}

TEST_F(XvfbTest, ListsOtherProgramsWindowsWithTitlesOwnersAndSizes) {
  // The title mixes multi-byte UTF-8 sequences of several lengths, so any lossy decoding of the
  // title would fail the comparison.
  const std::string utf8_title = "Fen\xc3\xaatre \xe2\x9c\x93 \xf0\x9f\x98\x80";
  auto first = x11_test::open_tool_window(xvfb(), {"--title", utf8_title, "--size", "300x200",
                                                   "--position", "10,20"});
  auto second = x11_test::open_tool_window(xvfb(), {"--title", "", "--size", "120x80"});
  auto tool = x11_test::open_tool_window(xvfb(), {"--title", "palette", "--tool"});

  // A window of this very process is never offered.
  xcb_connection_t* c = connection().raw();
  const xcb_window_t own = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, own, connection().root(), 0, 0, 200, 200, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, connection().screen().root_visual, 0, nullptr);
  xcb_map_window(c, own);
  // Waiting for a reply makes the server finish the create and map requests before the window list
  // is read. XCB replies are allocated with malloc, so they are released with std::free.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

  auto top_level = list_top_level_windows(connection());
  ASSERT_TRUE(top_level) << top_level.error().message;
  // The top-level list still contains the tool-flagged window and this process's own window. Only
  // the pickable list filters them out.
  for (WindowId id : {first.id, second.id, tool.id, WindowId{own}}) {
    EXPECT_NE(std::find(top_level->begin(), top_level->end(), id), top_level->end()) << id;
  }

  auto windows = list_pickable_windows(connection());
  ASSERT_TRUE(windows) << windows.error().message;
  // Exactly two windows remain pickable: the tool window and this process's own window are
  // excluded. The order checked below is first, then second.
  ASSERT_EQ(windows->size(), 2u);
  const WindowInfo& a = (*windows)[0];
  const WindowInfo& b = (*windows)[1];
  EXPECT_EQ(a.id, first.id);
  EXPECT_EQ(a.title, utf8_title);
  EXPECT_EQ(a.bounds, (Rect{10, 20, 300, 200}));
  EXPECT_TRUE(a.viewable);
  EXPECT_EQ(a.pid, static_cast<std::uint32_t>(first.process.pid()));
  EXPECT_EQ(program_name(*a.pid), "x11_test_window");
  EXPECT_EQ(b.id, second.id);
  EXPECT_EQ(b.title, "");

  EXPECT_TRUE(is_pickable_window(connection(), first.id));
  EXPECT_FALSE(is_pickable_window(connection(), tool.id));
  EXPECT_FALSE(is_pickable_window(connection(), own));
  // An id that was never created must give false, not an error.
  EXPECT_FALSE(is_pickable_window(connection(), 0x7fffff));  // no such window

  // Hidden windows stay in the window list but cannot be picked.
  first.command("unmap");
  // command() waits for the tool's "done" reply, so the unmap has taken effect before this check
  // runs.
  EXPECT_FALSE(is_pickable_window(connection(), first.id));
  auto after = list_pickable_windows(connection());
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ(after->front().id, second.id);
}

TEST_F(XvfbTest, ReadsTitlesOfXterm) {
  auto xterm = xvfb().spawn("xterm", {"-T", "xterm title \xc3\xa9t\xc3\xa9", "-e", "sleep", "60"},
                            {.quiet_stderr = true});
  // xterm takes a moment to map its window; look for it until it shows.
  std::optional<WindowInfo> found;
  // Polls for at most 200 rounds of 50 ms, about ten seconds, before giving up.
  for (int round = 0; round < 200 && !found; ++round) {
    auto windows = list_pickable_windows(connection());
    ASSERT_TRUE(windows);
    for (const WindowInfo& w : *windows) {
      if (w.title && w.title->starts_with("xterm title")) found = w;
    }
    if (!found) usleep(50'000);
  }
  ASSERT_TRUE(found);
  EXPECT_EQ(found->title, "xterm title \xc3\xa9t\xc3\xa9");
  ASSERT_TRUE(found->pid);
  EXPECT_EQ(program_name(*found->pid), "xterm");
}

class X11OwnWindows : public XvfbTest {
 protected:
  // Creates a 150x100 window on this test's own connection. Passing map = false leaves the window
  // unmapped.
  xcb_window_t create(xcb_window_t parent, std::int16_t x, std::int16_t y, bool map = true) {
    xcb_connection_t* c = connection().raw();
    const xcb_window_t window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, parent, x, y, 150, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, connection().screen().root_visual, 0, nullptr);
    if (map) xcb_map_window(c, window);
    return window;
  }
  // Replaces the property outright; count is in units of format bits, not in bytes.
  void set(xcb_window_t window, xcb_atom_t property, xcb_atom_t type, std::uint8_t format,
           const void* data, std::uint32_t count) {
    xcb_change_property(connection().raw(), XCB_PROP_MODE_REPLACE, window, property, type, format,
                        count, data);
  }
  void sync() {
    xcb_connection_t* c = connection().raw();
    // The same reply round trip as above, so that earlier requests are applied before the code
    // under test reads them.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }
};

TEST_F(X11OwnWindows, FramedClientsAreFoundByWmState) {
  // What a window manager without _NET_CLIENT_LIST leaves: a frame on the root holding the
  // client, which carries WM_STATE. A bare mapped window stands for itself.
  const xcb_window_t frame = create(connection().root(), 30, 40);
  const xcb_window_t decoration = create(frame, 0, 0);
  const xcb_window_t client = create(frame, 5, 20);
  // A WM_STATE value whose first word is 1 (NormalState) marks the client as managed and shown.
  const std::uint32_t normal_state[] = {1, 0};
  set(client, connection().atoms().wm_state, connection().atoms().wm_state, 32, normal_state, 2);
  const xcb_window_t bare = create(connection().root(), 0, 0);
  const xcb_window_t hidden = create(connection().root(), 0, 0, false);
  sync();

  auto windows = list_top_level_windows(connection());
  ASSERT_TRUE(windows) << windows.error().message;
  // The frame is represented by its WM_STATE client, and its decoration child is skipped. The
  // unmapped root child is not listed at all.
  EXPECT_EQ(*windows, (std::vector<WindowId>{client, bare}));
  (void)decoration;
  (void)hidden;
  auto info = describe_window(connection(), client);
  ASSERT_TRUE(info);
  // The client sits at (5,20) inside a frame at (30,40), which gives (35,60) in root coordinates.
  EXPECT_EQ(info->bounds, (Rect{35, 60, 150, 100}));  // in root coordinates

  // A published client list wins, in its own order.
  const std::uint32_t clients[] = {bare, client};
  set(connection().root(), connection().atoms().net_client_list, XCB_ATOM_WINDOW, 32, clients, 2);
  sync();
  windows = list_top_level_windows(connection());
  ASSERT_TRUE(windows);
  EXPECT_EQ(*windows, (std::vector<WindowId>{bare, client}));
}

TEST_F(X11OwnWindows, TitlesFromEitherNameProperty) {
  const Atoms& atoms = connection().atoms();
  struct Case {
    const char* what;
    std::optional<std::string> net_wm_name;  // UTF8_STRING
    xcb_atom_t wm_name_type;
    std::optional<std::string> wm_name;
    std::optional<std::string> title;
  };
  // The cases cover several rules. An invalid _NET_WM_NAME gives no title even when a usable
  // WM_NAME exists. Latin-1 names are converted to UTF-8. Compound text is accepted only when it
  // has no escape sequences. A trailing NUL is dropped. A window with no name gets an empty title
  // rather than none.
  const Case cases[] = {
      {"utf-8 name wins", "\xc3\xa9t\xc3\xa9", XCB_ATOM_STRING, "old", "\xc3\xa9t\xc3\xa9"},
      {"latin-1 name", std::nullopt, XCB_ATOM_STRING, "caf\xe9", "caf\xc3\xa9"},
      {"utf-8 in WM_NAME", std::nullopt, atoms.utf8_string, "\xe2\x9c\x93", "\xe2\x9c\x93"},
      {"plain compound text", std::nullopt, atoms.compound_text, "abc", "abc"},
      {"compound text with escapes", std::nullopt, atoms.compound_text, "\x1b$)Aabc", std::nullopt},
      {"broken utf-8", "\xc3", XCB_ATOM_STRING, "ok", std::nullopt},
      {"trailing nul", std::nullopt, XCB_ATOM_STRING, std::string("name\0", 5), "name"},
      {"no name", std::nullopt, XCB_ATOM_STRING, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const xcb_window_t window = create(connection().root(), 0, 0);
    if (c.net_wm_name) {
      set(window, atoms.net_wm_name, atoms.utf8_string, 8, c.net_wm_name->data(),
          static_cast<std::uint32_t>(c.net_wm_name->size()));
    }
    if (c.wm_name) {
      set(window, XCB_ATOM_WM_NAME, c.wm_name_type, 8, c.wm_name->data(),
          static_cast<std::uint32_t>(c.wm_name->size()));
    }
    sync();
    auto info = describe_window(connection(), window);
    ASSERT_TRUE(info) << c.what;
    EXPECT_EQ(info->title, c.title) << c.what;
    // These windows belong to this test's own connection, so the reported pid must be the test
    // process.
    EXPECT_EQ(info->pid, static_cast<std::uint32_t>(::getpid())) << c.what;
  }
}

TEST(X11Text, Utf8ValidationAndLatin1) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9", true},
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xc3", false},              // cut short
      {"\xc0\xaf", false},          // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // beyond U+10FFFF
      {"\xff", false},
  };
  // Both the overlong form and the surrogate are rejected, even though each is well-formed at the
  // byte level.
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
  // The single byte 0xE9 becomes the two-byte UTF-8 sequence for the same code point.
  EXPECT_EQ(latin1_to_utf8("caf\xe9"), "caf\xc3\xa9");
}

TEST(X11Edid, ReadsTheProductName) {
  std::string edid(128, '\0');
  const char header[] = {0, '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', 0};
  std::copy(std::begin(header), std::end(header), edid.begin());
  // Second descriptor: a serial text; third: the product name.
  const std::string serial = std::string("\0\0\0\xff\0", 5) + "SN123\n       ";
  const std::string name = std::string("\0\0\0\xfc\0", 5) + "Office 27\n   ";
  // Detailed descriptors are 18 bytes long, so offsets 72 and 90 are the second and third
  // descriptors. The fourth byte of each is the tag checked by the parser.
  std::copy(serial.begin(), serial.end(), edid.begin() + 72);
  std::copy(name.begin(), name.end(), edid.begin() + 90);
  EXPECT_EQ(edid_product_name(edid), "Office 27");
  // A 100-byte prefix cuts the descriptor at offset 90 short, so no name is found.
  EXPECT_EQ(edid_product_name(edid.substr(0, 100)), std::nullopt);
  // Changing one byte of the fixed header makes the whole block rejected.
  edid[1] = 0;
  EXPECT_EQ(edid_product_name(edid), std::nullopt);
}

}  // namespace
