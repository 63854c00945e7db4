/*
 * Checks two rectangle helpers against tables of sizes and expected rectangles given as left, top,
 * right, bottom. content_crop places content at the bottom of a frame, centred across it, with the
 * bottom margin equal to each side margin. letterbox_rect scales a source to fit a destination
 * without distortion and centres it. Both tables include zero sizes and sizes at the 32-bit limit.
 */
#include "src/letterbox.hpp"

#include <gtest/gtest.h>

#include "src/content_crop.hpp"

using letterbox::Rect;

namespace {

// Both tables share this layout; what a and b stand for is given at the head of each table.
struct Case {
  std::uint32_t a_width, a_height, b_width, b_height;
  Rect expected;
};

// Lets gtest print the inputs of a failing case.
std::ostream& operator<<(std::ostream& out, const Case& c) {
  return out << c.a_width << 'x' << c.a_height << " / " << c.b_width << 'x' << c.b_height;
}

}  // namespace

namespace letterbox {
// Placed in namespace letterbox so argument-dependent lookup finds it when EXPECT_EQ prints a
// Rect.
std::ostream& operator<<(std::ostream& out, const Rect& r) {
  return out << '(' << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << ')';
}
}  // namespace letterbox

// Example, 1000x500 frame and 900x400 content: the side margin is (1000 - 900) / 2 = 50, so the
// bottom is 500 - 50 = 450 and the top is 450 - 400 = 50.
TEST(ContentCrop, CentresContentAtTheBottomOfTheFrame) {
  // frame width, frame height, content width, content height
  const Case cases[] = {
      {1936, 1056, 1920, 960, {8, 88, 1928, 1048}},
      {1920, 1080, 1920, 1080, {0, 0, 1920, 1080}},
      {1920, 1080, 4000, 3000, {0, 0, 1920, 1080}},
      {1921, 1080, 1920, 1080, {0, 0, 1920, 1080}},  // the odd pixel stays on the right
      {1000, 500, 900, 495, {50, 0, 950, 495}},      // the top cannot go below 0
      {1000, 500, 900, 400, {50, 50, 950, 450}},
      {0, 0, 1920, 1080, {0, 0, 0, 0}},
      {4294967295, 4294967295, 2, 2, {2147483646, 2147483647, 2147483648, 2147483649}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window_share::content_crop(c.a_width, c.a_height, c.b_width, c.b_height), c.expected)
        << c;
  }
}

// Example, 1280x1024 into 1920x1080: the height fills 1080, the width becomes 1280 * 1080 / 1024 =
// 1350, and the left edge is (1920 - 1350) / 2 = 285.
TEST(LetterboxRect, FitsTheSourceCentredWithoutDistortion) {
  // source width, source height, destination width, destination height
  const Case cases[] = {
      {1280, 720, 1920, 1080, {0, 0, 1920, 1080}},
      {1920, 1080, 1920, 1080, {0, 0, 1920, 1080}},
      {1280, 1024, 1920, 1080, {285, 0, 1635, 1080}},
      {1920, 800, 1280, 720, {0, 93, 1280, 626}},
      {1080, 1920, 1920, 1080, {656, 0, 1263, 1080}},
      {1921, 1080, 1920, 1080, {0, 0, 1920, 1079}},
      {0, 1080, 1920, 1080, {0, 0, 1920, 1080}},
      {1920, 0, 1280, 720, {0, 0, 1280, 720}},
      {1920, 1080, 0, 720, {0, 0, 0, 720}},
      // Products beyond 32 bits.
      {4294967295, 1, 1920, 1080, {0, 540, 1920, 540}},
      {4294967295, 4294967295, 4294967295, 4294967295, {0, 0, 4294967295, 4294967295}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(letterbox::letterbox_rect(c.a_width, c.a_height, c.b_width, c.b_height), c.expected)
        << c;
  }
}
