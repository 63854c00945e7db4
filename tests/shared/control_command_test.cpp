/*
 * Tests the control-line parser and its formatter. The parser turns one line of text or raw bytes
 * into a Keyframe, Pause, Resume or Crop command, or into nothing, and the formatter writes the
 * wire text back without a line end. The cases pin down the white space allowed around a line, the
 * single-space layout and digit rules of CROP, and its 2 to 16384 range. They also cover the
 * refusal of bytes that are not valid UTF-8 and the window marker check.
 */
#include "src/control_command.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace window_share;

namespace {

// Prints a parse result for failure messages; an empty result prints as (nothing).
std::string show(const std::optional<ControlCommand>& command) {
  return command ? format_control_command(*command) : "(nothing)";
}

}  // namespace

// Leading and trailing white space, ASCII or Unicode, is trimmed. CROP arguments take an optional
// plus and leading zeros, so 000000000000000000002 still reads as 2.
TEST(ParseControlCommand, AcceptsValidLines) {
  const std::pair<std::string, ControlCommand> cases[] = {
      {"KEYFRAME", Keyframe{}},
      {"KEYFRAME\n", Keyframe{}},
      {"KEYFRAME\r\n", Keyframe{}},
      {" \t KEYFRAME\t \n", Keyframe{}},
      {"PAUSE", Pause{}},
      {"RESUME\n", Resume{}},
      {"PAUSE\v\f", Pause{}},
      // Unicode white space: no-break space, em space, ideographic space, next line, line
      // separator.
      {"\u00A0PAUSE\u2003", Pause{}},
      {"\u3000RESUME\u0085\u2028", Resume{}},
      {"CROP 1280 720", Crop{1280, 720}},
      {"CROP 1280 720\r\n", Crop{1280, 720}},
      {"CROP 1280 720 ", Crop{1280, 720}},
      {"CROP +1280 0720", Crop{1280, 720}},
      {"CROP 000000000000000000002 +0016384", Crop{2, 16384}},
      {"CROP 2 2", Crop{2, 2}},
      {"CROP 16384 16384", Crop{16384, 16384}},
  };
  for (const auto& [line, expected] : cases) {
    const auto parsed = parse_control_command(line);
    EXPECT_EQ(parsed, expected) << '"' << line << "\" gave " << show(parsed);
  }
}

// Keywords are case sensitive, and each inner separator must be exactly one ASCII space. Each CROP
// side must lie in 2..16384, and values beyond 32 bits, such as 4294967298, are refused rather
// than wrapped round to 2.
TEST(ParseControlCommand, RefusesEverythingElse) {
  const std::string cases[] = {
      "",
      "\n",
      " \t\r\n",
      "keyframe",
      "Pause",
      "KEYFRAME now",
      "KEY FRAME",
      "KEYFRAME\tnow",
      std::string("KEYFRAME\0", 9),
      "PAUSE PAUSE",
      "RESUME 1",
      "CROP",
      "CROP 1280",
      "CROP 1280 720 1",
      "CROP  1280 720",
      "CROP 1280  720",
      " CROP 1280 720 720",
      "CROP\t1280 720",
      "CROP 1280\t720",
      "CROP 1280\u00A0720",
      "crop 1280 720",
      "CROP 1 720",
      "CROP 1280 1",
      "CROP 0 0",
      "CROP 1280 16385",
      "CROP 16385 720",
      "CROP -1280 720",
      "CROP ++1280 720",
      "CROP + 720",
      "CROP 1280+ 720",
      "CROP 0x500 720",
      "CROP 1,280 720",
      "CROP 1280.0 720",
      "CROP 4294967298 720",
      "CROP 4294967296 720",
      "CROP 99999999999999999999999 720",
      "CROP \xEF\xBC\x91\xEF\xBC\x92 720",  // full-width digits
      // Not UTF-8: a lone continuation byte, a cut-off sequence, an overlong space, a surrogate.
      "\x80KEYFRAME",
      "KEYFRAME\xC3",
      "\xC0\xA0KEYFRAME",
      "KEYFRAME \xED\xA0\x80",
      "CROP 1280 720\xFF",
  };
  for (const auto& line : cases) {
    const auto parsed = parse_control_command(line);
    EXPECT_FALSE(parsed) << '"' << line << "\" gave " << show(parsed);
  }
}

// The byte-span overload parses the same bytes the same way as text does.
TEST(ParseControlCommand, TakesRawBytes) {
  const std::uint8_t line[] = {'P', 'A', 'U', 'S', 'E', '\n'};
  EXPECT_EQ(parse_control_command(std::span<const std::uint8_t>(line)), ControlCommand{Pause{}});
}

TEST(FormatControlCommand, WritesTheWireTextWithoutLineEnd) {
  EXPECT_EQ(format_control_command(Keyframe{}), "KEYFRAME");
  EXPECT_EQ(format_control_command(Pause{}), "PAUSE");
  EXPECT_EQ(format_control_command(Resume{}), "RESUME");
  EXPECT_EQ(format_control_command(Crop{1280, 720}), "CROP 1280 720");
}

// Each command, from the range corners to ordinary sizes, survives formatting then parsing, with
// or without a newline.
TEST(FormatControlCommand, ParsesBackToTheSameCommand) {
  const ControlCommand commands[] = {Keyframe{},         Pause{},          Resume{},
                                     Crop{2, 2},         Crop{16384, 2},   Crop{2, 16384},
                                     Crop{16384, 16384}, Crop{1920, 1080}, Crop{1000, 10}};
  for (const auto& command : commands) {
    const std::string text = format_control_command(command);
    EXPECT_EQ(parse_control_command(text), command) << text;
    EXPECT_EQ(parse_control_command(text + "\n"), command) << text;
  }
}

// A marker is 16 to 64 characters drawn from ASCII letters, digits and hyphens. An underscore,
// space, dot, non-ASCII letter, newline or embedded zero byte fails it.
TEST(IsValidWindowMarker, ChecksLengthAndAlphabet) {
  const std::string valid16 = "abcdefghijkl-089";
  const std::pair<std::string, bool> cases[] = {
      {std::string(15, 'a'), false},
      {valid16, true},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-Z", true},  // 64
      {std::string(64, '-'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {"abcdefghijkl_089", false},
      {"abcdefghijkl 089", false},
      {"abcdefghijkl.089", false},
      {"abcdefghijkl\xC3\xA9" "089", false},  // an accented letter
      {"abcdefghijkl-089\n", false},
      {std::string("abcdefghijkl\0" "089", 16), false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(is_valid_window_marker(text), expected) << '"' << text << '"' << text.size();
  }
}
