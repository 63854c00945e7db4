/*
 * The tests run LiveDevice's video processor, which converts BGRA frames to NV12 surfaces, and
 * check the resulting pixels. They cover limited-range colors, letterboxing under source and
 * destination rectangles, repainting of bars on a reused surface, the sizes it refuses, plane
 * alignment and the surface pool. frame_of paints a BGRA frame from a color function, and sample
 * reads the luma of one pixel along with the chroma pair it shares. near allows rounding of up to
 * 3 per channel, while is_black demands exact values. convert runs one conversion on a new device
 * with a black background.
 */
#include "platform/media/cpu_device.hpp"
#include "platform/media/surface_pool.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace {

using namespace platform::media;

constexpr RgbColor red{255, 0, 0};
constexpr RgbColor green{0, 255, 0};
constexpr RgbColor blue{0, 0, 255};
constexpr RgbColor white{255, 255, 255};
constexpr RgbColor black{0, 0, 0};

BgraFrame frame_of(Size size, const std::function<RgbColor(std::uint32_t, std::uint32_t)>& at) {
  auto frame = BgraFrame::create(size);
  EXPECT_TRUE(frame);
  for (std::uint32_t y = 0; y < size.height; ++y) {
    for (std::uint32_t x = 0; x < size.width; ++x) {
      RgbColor c = at(x, y);
      // Pixels are 4 bytes in blue, green, red, alpha order, and row() gives the start of each row
      // whatever its stride.
      std::uint8_t* p = frame->row(y) + 4 * x;
      p[0] = c.blue;
      p[1] = c.green;
      p[2] = c.red;
      p[3] = 255;
    }
  }
  return std::move(*frame);
}

Nv12Color sample(const Nv12Image& image, std::uint32_t x, std::uint32_t y) {
  // The interleaved UV plane is half size in both axes, so pixel (5, 3) reads UV row 1 at bytes 4
  // and 5.
  const std::uint8_t* uv = image.uv() + (y / 2) * image.uv_stride() + (x / 2) * 2;
  return {image.y()[y * image.y_stride() + x], uv[0], uv[1]};
}

// The SIMD rows of the converter and the scaling filter round a few steps away from the
// reference formula.
::testing::AssertionResult near(Nv12Color actual, Nv12Color expected) {
  // Each of Y, U and V may differ by at most 3 from the expected value.
  if (std::abs(actual.y - expected.y) <= 3 && std::abs(actual.u - expected.u) <= 3 &&
      std::abs(actual.v - expected.v) <= 3) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "got Y/U/V " << int(actual.y) << "/" << int(actual.u) << "/" << int(actual.v)
         << ", expected " << int(expected.y) << "/" << int(expected.u) << "/"
         << int(expected.v);
}

::testing::AssertionResult is_black(Nv12Color c) {
  // Black must be exact, with no tolerance, so bars painted by the background can be told from
  // content that only rounds close to black.
  if (c.y == 16 && c.u == 128 && c.v == 128) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "got Y/U/V " << int(c.y) << "/" << int(c.u) << "/" << int(c.v) << ", not black";
}


Nv12Surface convert(const BgraFrame& frame, Size output, std::optional<Rect> source,
                    std::optional<Rect> destination) {
  // A new device and processor for each conversion keep state set by one case from reaching the
  // next.
  LiveDevice device;
  // The output size chosen by the caller becomes the processor's output.
  auto processor = device.create_video_processor({frame.size(), output, 30});
  EXPECT_TRUE(processor);
  (*processor)->set_source_rect(source);
  (*processor)->set_destination_rect(destination);
  (*processor)->set_background(black);
  auto surface = device.create_nv12_surface(output);
  EXPECT_TRUE(surface);
  EXPECT_TRUE((*processor)->process(frame.view(), *surface));
  return std::move(*surface);
}

TEST(VideoProcessor, BlackIsLimitedRangeAndMatchesConvertedBlack) {
  // Black converts to exactly 16/128/128, and white lands near 235/128/128, the limited-range ends
  // of the scale.
  Nv12Color bar = nv12_color(black);
  EXPECT_TRUE(is_black(bar));
  auto surface = convert(frame_of({64, 32}, [](auto, auto) { return black; }), {64, 32},
                         std::nullopt, std::nullopt);
  EXPECT_TRUE(is_black(sample(surface.image(), 10, 10)));
  EXPECT_TRUE(near(nv12_color(white), {235, 128, 128}));
}

TEST(VideoProcessor, LetterboxedContentAndBlackBars) {
  struct Case {
    const char* name;
    Size source;
    Size output;
    std::optional<Rect> source_rect;
    std::optional<Rect> destination;
    Rect content;  // where the content must land (after an odd origin moved to even)
  };
  // Rectangles are left, top, right, bottom with exclusive right and bottom edges. In the
  // pillarbox case the content spans columns 64 to 1216, which is 1152 wide, 1200 scaled to 720 is
  // a factor of 0.6, and 1920 times 0.6 is 1152.
  const Case cases[] = {
      // A 1920x1200 display at 1280x720: bars of 64 columns at the left and right.
      {"pillarbox", {1920, 1200}, {1280, 720}, std::nullopt, Rect{64, 0, 1216, 720},
       Rect{64, 0, 1216, 720}},
      // Odd source: 641x479 fits 320x239, one black row at the bottom.
      {"odd source", {641, 479}, {320, 240}, std::nullopt, Rect{0, 0, 320, 239},
       Rect{0, 0, 320, 239}},
      // An odd origin moves to the even one before it and keeps the size.
      {"odd origin", {100, 50}, {128, 64}, std::nullopt, Rect{3, 5, 103, 55},
       Rect{2, 4, 102, 54}},
      // Unscaled, straight into the middle.
      {"same size", {64, 32}, {96, 48}, std::nullopt, Rect{16, 8, 80, 40},
       Rect{16, 8, 80, 40}},
      // Only the bottom rows of the frame are the content.
      {"cropped source", {200, 120}, {200, 120}, Rect{0, 40, 200, 120}, Rect{0, 20, 200, 100},
       Rect{0, 20, 200, 100}},
      // No rectangles: the whole frame fills the whole surface.
      {"whole", {33, 17}, {40, 20}, std::nullopt, std::nullopt, Rect{0, 0, 40, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows above 40 of the cropped case are green and must not show.
    auto frame = frame_of(c.source, [&](std::uint32_t x, std::uint32_t y) {
      // Only the cropped case has a source rectangle. Its rows above 40 are painted green, so any
      // green in the output means the crop was ignored.
      if (c.source_rect && y < c.source_rect->top) return green;
      // The split at source.width / 2 puts red left and blue right, and the scaled seam falls near
      // the middle of the content.
      return x < c.source.width / 2 ? red : blue;
    });
    auto surface = convert(frame, c.output, c.source_rect, c.destination);
    const Nv12Image& image = surface.image();
    const Rect& in = c.content;
    // Content: red in the left half, blue in the right half, away from the seam and edges.
    const std::uint32_t mid_y = (in.top + in.bottom) / 2;
    // Samples lie 2 pixels inside the left and top edges and 3 inside the exclusive right and
    // bottom edges, away from any blur the filter adds at the seam and borders.
    EXPECT_TRUE(near(sample(image, in.left + 2, mid_y), nv12_color(red)));
    EXPECT_TRUE(near(sample(image, in.right - 3, mid_y), nv12_color(blue)));
    EXPECT_TRUE(near(sample(image, in.left + 2, in.top + 2), nv12_color(red)));
    EXPECT_TRUE(near(sample(image, in.right - 3, in.bottom - 3), nv12_color(blue)));
    // Every pixel outside the content is black, every luma inside is not.
    for (std::uint32_t y = 0; y < c.output.height; ++y) {
      for (std::uint32_t x = 0; x < c.output.width; ++x) {
        const bool inside = x >= in.left && x < in.right && y >= in.top && y < in.bottom;
        const Nv12Color got = sample(image, x, y);
        if (!inside) {
          // A chroma sample shared with the content belongs to the content.
          const bool shares_chroma = (x / 2 >= in.left / 2 && x / 2 < (in.right + 1) / 2 &&
                                      y / 2 >= in.top / 2 && y / 2 < (in.bottom + 1) / 2);
          // Luma outside the content is always exactly 16, even where the chroma is shared.
          ASSERT_EQ(got.y, 16) << x << "," << y;
          if (!shares_chroma) {
            ASSERT_TRUE(is_black(got)) << x << "," << y;
          }
        } else {
          // A luma of 16 inside the content would mean the area was painted as a bar.
          ASSERT_NE(got.y, 16) << x << "," << y;
        }
      }
    }
  }
}

TEST(VideoProcessor, ReusedSurfaceGetsItsBordersRepainted) {
  LiveDevice device;
  const Size size{64, 64};
  auto processor = device.create_video_processor({size, size, 30});
  ASSERT_TRUE(processor);
  auto surface = device.create_nv12_surface(size);
  ASSERT_TRUE(surface);
  auto frame = frame_of(size, [](auto, auto) { return white; });
  // The first pass fills the whole surface white. The second pass shrinks the destination, so the
  // corners must be repainted black rather than keep the old white.
  ASSERT_TRUE((*processor)->process(frame.view(), *surface));
  EXPECT_TRUE(near(sample(surface->image(), 1, 1), nv12_color(white)));
  (*processor)->set_destination_rect(Rect{16, 16, 48, 48});
  ASSERT_TRUE((*processor)->process(frame.view(), *surface));
  EXPECT_TRUE(is_black(sample(surface->image(), 1, 1)));
  EXPECT_TRUE(is_black(sample(surface->image(), 62, 62)));
  EXPECT_TRUE(near(sample(surface->image(), 32, 32), nv12_color(white)));
  // An empty destination leaves nothing but black.
  (*processor)->set_destination_rect(Rect{10, 10, 10, 40});
  ASSERT_TRUE((*processor)->process(frame.view(), *surface));
  EXPECT_TRUE(is_black(sample(surface->image(), 32, 32)));
}

TEST(VideoProcessor, RefusesWhatItCannotConvert) {
  LiveDevice device;
  // An odd width and a zero width are both refused for surfaces, and an odd output width is
  // refused for a processor.
  EXPECT_FALSE(device.create_nv12_surface({31, 16}));
  EXPECT_FALSE(device.create_nv12_surface({0, 16}));
  EXPECT_FALSE(device.create_video_processor({{64, 64}, {63, 64}, 30}));
  auto processor = device.create_video_processor({{64, 64}, {64, 64}, 30});
  ASSERT_TRUE(processor);
  auto wrong = device.create_nv12_surface({32, 32});
  ASSERT_TRUE(wrong);
  auto frame = frame_of({64, 64}, [](auto, auto) { return white; });
  // The processor's output is 64 by 64, so a 32 by 32 surface fails with an error instead of being
  // written.
  auto result = (*processor)->process(frame.view(), *wrong);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "NV12 surface size differs from the video processor output (0x80070057)");
}

TEST(Nv12Surface, PlanesAreAlignedAndStayPutWhenMoved) {
  auto surface = Nv12Surface::create({1920, 1080});
  ASSERT_TRUE(surface);
  const std::uint8_t* y = surface->image().y();
  // The Y plane, the UV plane and the Y stride are each multiples of plane_alignment.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(y) % plane_alignment, 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(surface->image().uv()) % plane_alignment, 0u);
  EXPECT_EQ(surface->image().y_stride() % plane_alignment, 0u);
  Nv12Surface moved = std::move(*surface);
  // The pixel pointer survives the move, so the move takes over the buffer rather than copying it.
  EXPECT_EQ(moved.image().y(), y);
  auto frame = BgraFrame::create({1921, 3});
  ASSERT_TRUE(frame);
  BgraFrame moved_frame = std::move(*frame);
  // Row 1 starts one stride after row 0, so its alignment shows that the stride of a 1921-pixel
  // row is rounded to plane_alignment.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(moved_frame.row(1)) % plane_alignment, 0u);
}

TEST(Nv12SurfacePool, HandsOutTheSameSurfacesInTurn) {
  LiveDevice device;
  // The pool owns four 64 by 32 surfaces.
  auto pool = Nv12SurfacePool::create(device, {64, 32}, 4);
  ASSERT_TRUE(pool);
  std::vector<Nv12Surface> taken;
  std::vector<const std::uint8_t*> pixels;
  // take() comes back empty once all four are out, which ends the loop.
  while (auto surface = pool->take()) {
    pixels.push_back(surface->image().y());
    taken.push_back(std::move(*surface));
  }
  EXPECT_EQ(taken.size(), 4u);
  EXPECT_EQ(pool->available(), 0u);
  for (auto& surface : taken) ASSERT_TRUE(pool->give_back(std::move(surface)));
  // Surfaces given back in order are taken again in that same order, with the same pixel buffers.
  for (const std::uint8_t* expected : pixels) {
    auto again = pool->take();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->image().y(), expected);
  }
  auto foreign = Nv12Surface::create({32, 32});
  ASSERT_TRUE(foreign);
  // A 32 by 32 surface that the pool did not create is refused.
  EXPECT_FALSE(pool->give_back(std::move(*foreign)));
}

}  // namespace
