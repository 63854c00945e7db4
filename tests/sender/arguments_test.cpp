/*
 * Checks the sender's command line: parse_arguments defaults and every option, the process exit on
 * --help, parse_sha256 for the --tls-leaf-sha256 digest, sanitize, and choose_mode, which picks
 * the process role from the first argument.
 */
#include "sender/src/arguments.hpp"

#include <gtest/gtest.h>

#include "sender/src/run.hpp"
#include "sender/src/sanitize.hpp"

namespace {

// Supplies a fixed executable path; the default encoder helper path is that path with a suffix
// appended.
Result<sender::Arguments> parse(std::vector<std::string> arguments) {
  return sender::parse_arguments(arguments, "/opt/myvornel/myvornel");
}

}  // namespace

TEST(ParseArguments, FillsDefaults) {
  const auto parsed = parse({"--tls-ca", "ca.pem", "--pairing-code", "012345"});
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->source, "screen");
  EXPECT_EQ(parsed->width, 1920u);
  EXPECT_EQ(parsed->height, 1080u);
  EXPECT_EQ(parsed->duration, sender::Seconds(60));
  // Optional settings stay empty unless given on the command line.
  EXPECT_FALSE(parsed->fps || parsed->bitrate || parsed->display_id || parsed->window_id);
  EXPECT_EQ(parsed->bind.to_string(), "0.0.0.0:0");
  EXPECT_EQ(parsed->public_ip.to_string(), "127.0.0.1");
  ASSERT_EQ(parsed->destinations.size(), 1u);
  EXPECT_EQ(parsed->destinations[0].to_string(), "127.0.0.1:443");
  EXPECT_EQ(parsed->tls_ca, std::filesystem::path("ca.pem"));
  EXPECT_EQ(parsed->pairing_code, "012345");
  EXPECT_EQ(parsed->encoder_helper, "/opt/myvornel/myvornel-wgc-encoder");
  EXPECT_FALSE(parsed->frames_stdin || parsed->stop_on_stdin_close);
}

TEST(ParseArguments, TakesEveryOption) {
  // --width +1280 accepts a leading plus, --duration takes the largest 64-bit value without
  // overflow, --destination may repeat and keeps its order, and --stop-on-stdin-close may appear
  // twice.
  const auto parsed = parse({"--source",
                             "window",
                             "--width",
                             "+1280",
                             "--height",
                             "720",
                             "--fps",
                             "30",
                             "--bitrate",
                             "4000000",
                             "--duration",
                             "18446744073709551615",
                             "--display-id",
                             "2",
                             "--window-title",
                             "abcdefghijklmnop-123",
                             "--content-width",
                             "800",
                             "--content-height",
                             "600",
                             "--destination",
                             "[::1]:8443",
                             "--destination",
                             "10.0.0.2:443",
                             "--bind",
                             "0.0.0.0:5000",
                             "--public-ip",
                             "::1",
                             "--tls-leaf-sha256",
                             std::string(64, 'A'),
                             "--tls-server-name",
                             "r.local",
                             "--trust-store",
                             "trust",
                             "--encoder-helper",
                             "/x/helper",
                             "--stop-on-stdin-close",
                             "--stop-on-stdin-close"});
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->width, 1280u);
  EXPECT_EQ(parsed->fps, 30u);
  EXPECT_EQ(parsed->bitrate, 4000000u);
  EXPECT_EQ(parsed->duration.count(), UINT64_MAX);
  EXPECT_EQ(parsed->display_id, 2u);
  EXPECT_EQ(parsed->window_title, "abcdefghijklmnop-123");
  EXPECT_EQ(parsed->content_width, 800u);
  EXPECT_EQ(parsed->content_height, 600u);
  ASSERT_EQ(parsed->destinations.size(), 2u);
  EXPECT_EQ(parsed->destinations[0].to_string(), "[::1]:8443");
  EXPECT_EQ(parsed->destinations[1].to_string(), "10.0.0.2:443");
  EXPECT_EQ(parsed->bind.to_string(), "0.0.0.0:5000");
  EXPECT_EQ(parsed->public_ip.to_string(), "::1");
  // 64 'A' characters give 32 bytes of 0xAA, each pair read as one byte.
  EXPECT_EQ(parsed->tls_leaf_sha256->at(0), 0xAA);
  EXPECT_EQ(parsed->tls_server_name, "r.local");
  // Parsing succeeds without --pairing-code, which then stays empty.
  EXPECT_TRUE(parsed->pairing_code.empty());
  EXPECT_EQ(parsed->trust_store, std::filesystem::path("trust"));
  EXPECT_EQ(parsed->encoder_helper, "/x/helper");
  EXPECT_TRUE(parsed->stop_on_stdin_close);
}

TEST(ParseArguments, HelpPrintsUsageAndEndsTheProcess) {
  // EXPECT_EXIT runs the call in a child process and requires exit code 0 with the usage text on
  // stderr.
  EXPECT_EXIT(parse({"--help"}), testing::ExitedWithCode(0), "usage: myvornel");
}

TEST(ParseSha256, ReadsPairsHighNibbleFirst) {
  // Pairs of hex digits become bytes high nibble first, in either case: "01" is 0x01, "ef" at
  // characters 14 and 15 is byte 7 0xef, and the final "1B" is 0x1B.
  const auto digest =
      sender::parse_sha256("0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdef0a1B");
  ASSERT_TRUE(digest);
  EXPECT_EQ((*digest)[0], 0x01);
  EXPECT_EQ((*digest)[7], 0xef);
  EXPECT_EQ((*digest)[8], 0xAB);
  EXPECT_EQ((*digest)[31], 0x1B);
  // Wrong lengths (63, 65, empty), a non-hex letter and an embedded space all fail with the same
  // message.
  for (const std::string& bad :
       {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
        std::string(62, 'a') + " a", std::string()}) {
    const auto refused = sender::parse_sha256(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message,
              "--tls-leaf-sha256 must contain exactly 64 hexadecimal characters");
  }
}

TEST(Sanitize, KeepsTheSafeCharactersOfTheFirstEighty) {
  // Letters, digits, '=', '-' and '_' pass; spaces, commas, '.' and ':' become '_'.
  EXPECT_EQ(sender::sanitize("invalid encoder frame magic"), "invalid_encoder_frame_magic");
  EXPECT_EQ(sender::sanitize("high,main,baseline"), "high_main_baseline");
  EXPECT_EQ(sender::sanitize("a=b-c_d.e:f"), "a=b-c_d_e_f");
  EXPECT_EQ(sender::sanitize(""), "");
  // Output stops after 80 characters.
  EXPECT_EQ(sender::sanitize(std::string(100, 'x')), std::string(80, 'x'));
  // Characters are counted, not bytes: an accented letter is one '_' and one of the 80.
  EXPECT_EQ(sender::sanitize("caf\xC3\xA9!"), "caf__");
  // The three-byte sequence is character 80, so it becomes one '_' and the trailing yz is cut.
  EXPECT_EQ(sender::sanitize(std::string(79, 'x') + "\xE2\x82\xAC" + "yz"),
            std::string(79, 'x') + "_");
  // A four-byte sequence likewise counts as one character and one '_'.
  EXPECT_EQ(sender::sanitize("\xF0\x9F\x98\x80"
                             "a"),
            "_a");
  // Bytes that are no text still come out as one '_' each.
  EXPECT_EQ(sender::sanitize("a\xFF\xC3"), "a__");
}

TEST(ModeChoice, FollowsTheFirstArgument) {
  using sender::Mode;
  // Prepends a program name, because choose_mode reads the arguments after the first.
  const auto mode = [](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "myvornel");
    return sender::choose_mode(arguments);
  };
  EXPECT_EQ(mode({"chrome-extension://abc/"}), Mode::host);
  EXPECT_EQ(mode({"chrome-extension://", "--preflight"}), Mode::host);
  EXPECT_EQ(mode({"chrome-extension:/"}), Mode::sender);
  EXPECT_EQ(mode({"CHROME-EXTENSION://abc/"}), Mode::sender);
  // Permission mode needs --preflight or --request-permission as the only argument; with anything
  // after it the sender runs.
  EXPECT_EQ(mode({"--preflight"}), Mode::permission);
  EXPECT_EQ(mode({"--request-permission"}), Mode::permission);
  EXPECT_EQ(mode({"--preflight", "x"}), Mode::sender);
  EXPECT_EQ(mode({}), Mode::sender);
  // Even a vector with no program name at all yields sender mode.
  EXPECT_EQ(sender::choose_mode(std::vector<std::string>{}), Mode::sender);
}
