/*
 * Checks two lookups in the app layer against windows opened on a test X server: finding a window
 * by a piece of its title, and choosing the capture item from a Config. Each call is given a
 * deadline, and the results are compared with the ids of the windows the test opened.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "src/bin/app.hpp"
#include "tests/x11/x11_test_env.hpp"

namespace {

using namespace std::chrono_literals;
using x11_test::XvfbTest;

TEST_F(XvfbTest, TitleSearchMatchesSubstringsInListOrderAndRunsOneRoundAtAPassedDeadline) {
  auto first = x11_test::open_tool_window(xvfb(), {"--title", "Inbox - tab-marker-aaaa - Mail"});
  auto second = x11_test::open_tool_window(xvfb(), {"--title", "tab-marker-aaaa-bbbb"});
  // A deadline one second in the past still allows one full search round, so the lookups below
  // cannot fail on time alone.
  const auto passed = std::chrono::steady_clock::now() - 1s;

  // Both titles contain "tab-marker-aaaa", but only the second contains this longer text, so only
  // the second window can match.
  auto found = app::find_window_by_title(connection(), "tab-marker-aaaa-bbbb", passed);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->handle(), second.id);
  // The earlier window wins when both hold the text; an empty text matches the first window.
  EXPECT_EQ(app::find_window_by_title(connection(), "tab-marker-aaaa", passed)->handle(), first.id);
  EXPECT_EQ(app::find_window_by_title(connection(), "", passed)->handle(), first.id);
  // Case matters.
  auto missing = app::find_window_by_title(connection(), "TAB-MARKER-AAAA", passed);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "shared tab window not found (title marker)");
}

TEST_F(XvfbTest, ItemChoiceFollowsTheConfig) {
  auto window = x11_test::open_tool_window(xvfb(), {"--title", "by id"});
  // A deadline of now is enough because choosing by id or by display does not wait for anything to
  // appear.
  const auto deadline = std::chrono::steady_clock::now();

  app::Config by_id;
  by_id.window_id = window.id;
  auto chosen = app::choose_item(connection(), by_id, deadline);
  ASSERT_TRUE(chosen) << chosen.error().message;
  EXPECT_EQ(std::get<window::Window>(*chosen).handle(), window.id);

  // A default Config, with no window id and no display id, gives the monitor at position 1.
  app::Config origin;
  chosen = app::choose_item(connection(), origin, deadline);
  ASSERT_TRUE(chosen) << chosen.error().message;
  EXPECT_EQ(std::get<monitor::Monitor>(*chosen).position(), 1u);

  app::Config second_display;
  // The test server has only one monitor, so display 2 fails with the same message that monitor
  // lookup gives.
  second_display.display_id = 2;
  chosen = app::choose_item(connection(), second_display, deadline);
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error().message, "Failed to find monitor");
}

}  // namespace
