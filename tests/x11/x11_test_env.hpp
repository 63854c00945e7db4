#pragma once

// What the X11 tests share: an Xvfb per test and test windows owned by another process.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/x11/connection.hpp"
#include "tests/support/xvfb.hpp"

namespace x11_test {

inline std::string tool_path(const char* name) {
  return std::string(MYVORNEL_BIN_DIR) + "/../tools/" + name;
}

// A window of the x11_test_window tool, with its id.
struct ToolWindow {
  test_support::ChildProcess process;
  platform::x11::WindowId id = 0;

  // Sends one command and waits for the tool to confirm it.
  void command(const std::string& line) {
    process.write_line(line);
    ASSERT_EQ(process.read_line(std::chrono::seconds(10)), std::optional<std::string>("done"));
  }
};

inline ToolWindow open_tool_window(const test_support::Xvfb& xvfb,
                                   const std::vector<std::string>& args) {
  test_support::ChildProcess::Options options;
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  ToolWindow window{xvfb.spawn(tool_path("x11_test_window"), args, options), 0};
  const std::optional<std::string> ready = window.process.read_line(std::chrono::seconds(20));
  if (!ready || !ready->starts_with("ready ")) {
    throw std::runtime_error("the test window did not come up");
  }
  window.id = static_cast<platform::x11::WindowId>(std::stoul(ready->substr(6)));
  return window;
}

class XvfbTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kWidth = 640;
  static constexpr std::uint32_t kHeight = 480;

  // The server each test gets; a fixture may choose another.
  virtual test_support::Xvfb start_server() { return test_support::Xvfb::start(kWidth, kHeight); }

  void SetUp() override {
    xvfb_.emplace(start_server());
    auto connection = platform::x11::Connection::open(xvfb_->display());
    ASSERT_TRUE(connection) << connection.error().message;
    connection_.emplace(std::move(*connection));
  }
  void TearDown() override {
    connection_.reset();
    xvfb_.reset();
  }

  platform::x11::Connection& connection() { return *connection_; }
  const test_support::Xvfb& xvfb() const { return *xvfb_; }

  std::optional<test_support::Xvfb> xvfb_;
  std::optional<platform::x11::Connection> connection_;
};

}  // namespace x11_test
