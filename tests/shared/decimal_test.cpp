/*
 * Tests the unsigned 32- and 64-bit decimal parsers. An optional plus and leading zeros are
 * accepted up to the type maximum, and a refusal carries one fixed message for the first fault
 * found.
 */
#include "src/decimal.hpp"

#include <gtest/gtest.h>

TEST(Decimal, AcceptsPlusAndLeadingZerosUpToTheTypeMaximum) {
  EXPECT_EQ(decimal::parse_u32("0").value(), 0u);
  EXPECT_EQ(decimal::parse_u32("+25").value(), 25u);
  EXPECT_EQ(decimal::parse_u32("0720").value(), 720u);
  EXPECT_EQ(decimal::parse_u32("4294967295").value(), 4294967295u);
  EXPECT_EQ(decimal::parse_u64("18446744073709551615").value(), 18446744073709551615u);
}

// Scanning goes left to right, and whichever fault comes first is reported. So 4294967296x reports
// too large, because the overflow comes before the x, while 42949672x96 reports the bad digit.
TEST(Decimal, RefusalsNameTheFirstFault) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "cannot parse integer from empty string"},
      {"+", "invalid digit found in string"},
      {"-1", "invalid digit found in string"},
      {" 1", "invalid digit found in string"},
      {"0x10", "invalid digit found in string"},
      {"++1", "invalid digit found in string"},
      {"4294967296", "number too large to fit in target type"},
      {"42949672x96", "invalid digit found in string"},
      {"4294967296x", "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    const auto parsed = decimal::parse_u32(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message, c.message) << c.text;
  }
  EXPECT_EQ(decimal::parse_u64("18446744073709551616").error().message,
            "number too large to fit in target type");
}
