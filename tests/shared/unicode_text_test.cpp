#include "src/unicode_text.hpp"

#include <gtest/gtest.h>

using namespace unicode_text;

TEST(Utf8, ValidatesStrictly) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},
      {"\xE2\x80\xA8", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xC0\x80", false},          // overlong NUL
      {"\xE0\x80\xA0", false},      // overlong space
      {"\xF0\x80\x80\xA0", false},  // overlong space
      {"\x80", false},
      {"\xC3", false},
      {"\xE2\x80", false},
      {"\xC3\x28", false},
      {"\xFF", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << text;
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r a \x1C", "a \x1C"},  // a file separator is not white space
      {"\u0085\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000x\u3000", "x"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is not white space
      {"\xFF x \xC3", "\xFF x \xC3"},       // invalid ends are left alone
      {" \xA0x", "\xA0x"},                  // a stray continuation byte is not U+00A0
      {"x\xC2", "x\xC2"},
      {"   ", ""},
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(trim_white_space(text), trimmed) << text;
}

TEST(Utf8, ReplacesInvalidBytes) {
  EXPECT_EQ(to_valid_utf8("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(to_valid_utf8("a\xFF" "b\xED\xA0\x80"),
            "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}
