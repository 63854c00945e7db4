/*
 * Tests the JSON listing of displays and windows and the label chosen for a display. The output is
 * compact, with keys sorted alphabetically inside each object, array order kept as given, and
 * 64-bit ids written exactly. Strings are escaped, and bytes that are not valid UTF-8 become
 * U+FFFD. A parser round trip checks that the text reads back as the same values. display_label
 * trims Unicode white space from a name and falls back to a one-based position.
 */
#include "src/sources_json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

using namespace window_share;

TEST(SourcesJson, EmptyListing) {
  EXPECT_EQ(sources_json({}, {}), R"({"displays":[],"windows":[]})");
}

TEST(SourcesJson, WritesSortedKeysInGivenOrder) {
  // Displays are given with id 2 first, to show the output keeps the list order instead of sorting
  // by id.
  const std::vector<SourceDisplay> displays = {{2, "Écran 2", 2560, 1440}, {1, "Main", 1920, 1080}};
  const std::vector<SourceWindow> windows = {
      {18446744073709551615u, "xterm", "bash", std::nullopt},
      {9007199254740993u, "firefox", "Page", "data:image/png;base64,AAAA"},
  };
  EXPECT_EQ(sources_json(displays, windows),
            R"({"displays":[{"height":1440,"id":2,"name":"Écran 2","width":2560},)"
            R"({"height":1080,"id":1,"name":"Main","width":1920}],)"
            R"("windows":[{"app":"xterm","id":18446744073709551615,"thumbnail":null,"title":"bash"},)"
            R"({"app":"firefox","id":9007199254740993,"thumbnail":"data:image/png;base64,AAAA",)"
            R"("title":"Page"}]})");
}

TEST(SourcesJson, EscapesStrings) {
  const std::pair<std::string, std::string> cases[] = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\path", R"("C:\\path")"},
      {"a\nb", R"("a\nb")"},
      {"\b\t\f\r", R"("\b\t\f\r")"},
      {"\x01", R"("\u0001")"},
      {std::string("\0\x1f", 2), R"("\u0000\u001f")"},
      {"\x7f/</", "\"\x7f/</\""},
      {"Fenêtre — 日本 😀", "\"Fenêtre — 日本 😀\""},
      // Bytes that are not UTF-8 would spoil the whole document.
      {"bad\xFFtitle\xC3", "\"bad\xEF\xBF\xBDtitle\xEF\xBF\xBD\""},
  };
  for (const auto& [title, json] : cases) {
    const std::vector<SourceWindow> windows = {{1, "app", title, std::nullopt}};
    // Only the title varies, so the expected document is the fixed prefix, the escaped title and
    // the closing brackets.
    EXPECT_EQ(sources_json({}, windows),
              R"({"displays":[],"windows":[{"app":"app","id":1,"thumbnail":null,"title":)" + json +
                  "}]}")
        << title;
  }
}

TEST(SourcesJson, ReadsBackWithAJsonParser) {
  std::string every_control;
  // Every control character from 0x00 to 0x1F, each of which must be escaped to survive parsing.
  for (char c = 0; c < 0x20; ++c) every_control.push_back(c);
  const std::vector<SourceDisplay> displays = {{3, every_control + "\"\\", 1, 2}};
  const std::vector<SourceWindow> windows = {{7, "a\"pp", "t\\itle\u2028", "thumb\n"}};
  const auto parsed = nlohmann::json::parse(sources_json(displays, windows));
  EXPECT_EQ(parsed["displays"][0]["name"], every_control + "\"\\");
  EXPECT_EQ(parsed["windows"][0]["app"], "a\"pp");
  EXPECT_EQ(parsed["windows"][0]["title"], "t\\itle\u2028");
  EXPECT_EQ(parsed["windows"][0]["thumbnail"], "thumb\n");
  // nlohmann's default dump is compact with sorted keys, so equal text means the output already
  // has that form.
  EXPECT_EQ(parsed.dump(), sources_json(displays, windows)) << "compact and sorted";
}

TEST(DisplayLabel, UsesTheTrimmedNameOrThePosition) {
  struct Case {
    std::optional<std::string_view> name;
    std::uint64_t position;
    std::string label;
  };
  const Case cases[] = {
      {std::nullopt, 0, "Écran 1"},
      {std::nullopt, 2, "Écran 3"},
      {"", 0, "Écran 1"},
      {"    ", 1, "Écran 2"},
      {" \t\r\n\v\f", 4, "Écran 5"},
      {"\u00A0\u3000\u2009", 0, "Écran 1"},
      {"  Dell U2720Q  ", 0, "Dell U2720Q"},
      {"\tLeft  monitor\n", 0, "Left  monitor"},
      {"\u00A0Écran intégré\u202F", 0, "Écran intégré"},
      {std::nullopt, 18446744073709551615u, "Écran 18446744073709551616"},
  };
  // The fallback label is position + 1, computed without wrapping: the largest 64-bit position
  // gives 18446744073709551616.
  for (const auto& c : cases) {
    EXPECT_EQ(display_label(c.name, c.position), c.label) << (c.name ? *c.name : "(none)");
  }
}
