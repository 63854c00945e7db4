/*
 * Checks the bridge's start-up helpers. A launch counts as native messaging only when the second
 * argument begins with the exact lower-case extension-origin prefix. The bundled CA file must sit
 * in the executable's folder. The encoder helper path is the executable's own path with a suffix
 * added.
 */
#include <gtest/gtest.h>

#include "sender/src/bridge.hpp"

namespace {

TEST(BridgeStart, LaunchTestCaFileAndHelperPath) {
  using Args = std::vector<std::string>;
  EXPECT_TRUE(bridge::is_native_messaging_launch(Args{"m", "chrome-extension://x/", "y"}));
  EXPECT_TRUE(bridge::is_native_messaging_launch(Args{"m", "chrome-extension://"}));
  EXPECT_FALSE(bridge::is_native_messaging_launch(Args{"m", "chrome-extension:/"}));
  EXPECT_FALSE(bridge::is_native_messaging_launch(Args{"m", "CHROME-EXTENSION://x/"}));
  EXPECT_FALSE(bridge::is_native_messaging_launch(Args{"m", "-", "chrome-extension://x/"}));
  EXPECT_FALSE(bridge::is_native_messaging_launch(Args{"chrome-extension://x/"}));

  EXPECT_EQ(bridge::bundled_ca("myvornel").error().message, "executable has no directory");
  EXPECT_EQ(bridge::bundled_ca("/nonexistent/bin/myvornel").error().message,
            "TolvexCA.pem not found next to /nonexistent/bin/myvornel");
  EXPECT_EQ(bridge::default_encoder_helper_from("/opt/m/bin/myvornel"),
            "/opt/m/bin/myvornel-wgc-encoder");
}

}  // namespace
