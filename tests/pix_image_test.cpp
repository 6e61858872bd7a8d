// Leptonica images of every depth the decoders give, as the RGB the models read.
#include "engine/paddle/pix_image.h"

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "engine/image.h"

namespace ulvexocr::paddle {
namespace {

using Rgb = std::array<int, 3>;

TEST(PixImageTest, ConvertsEveryDepthToRgb) {
  // Two pixels each: what is set in the image and the colour it must give.
  const auto one_bit = [] {
    PixPtr pix(pixCreate(2, 1, 1));
    pixSetPixel(pix.get(), 1, 0, 1);  // 1 is ink
    return pix;
  };
  const auto grey = [] {
    PixPtr pix(pixCreate(2, 1, 8));
    pixSetPixel(pix.get(), 0, 0, 10);
    pixSetPixel(pix.get(), 1, 0, 200);
    return pix;
  };
  const auto mapped = [] {
    PixPtr pix(pixCreate(2, 1, 8));
    PIXCMAP* colours = pixcmapCreate(8);
    pixcmapAddColor(colours, 255, 0, 0);
    pixcmapAddColor(colours, 0, 128, 255);
    pixSetColormap(pix.get(), colours);
    pixSetPixel(pix.get(), 0, 0, 1);
    pixSetPixel(pix.get(), 1, 0, 0);
    return pix;
  };
  const auto colour = [] {
    PixPtr pix(pixCreate(2, 1, 32));
    pixSetRGBPixel(pix.get(), 0, 0, 1, 2, 3);
    pixSetRGBPixel(pix.get(), 1, 0, 250, 128, 0);
    return pix;
  };
  const struct {
    const char* name;
    PixPtr pix;
    std::array<Rgb, 2> pixels;
  } cases[] = {
      {"1 bit", one_bit(), {Rgb{255, 255, 255}, Rgb{0, 0, 0}}},
      {"8-bit grey", grey(), {Rgb{10, 10, 10}, Rgb{200, 200, 200}}},
      {"8-bit colour map", mapped(), {Rgb{0, 128, 255}, Rgb{255, 0, 0}}},
      {"32-bit colour", colour(), {Rgb{1, 2, 3}, Rgb{250, 128, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.pix, nullptr);
    const RgbImage rgb = RgbFromPix(*c.pix);
    ASSERT_EQ(rgb.width, 2);
    ASSERT_EQ(rgb.height, 1);
    ASSERT_EQ(rgb.pixels.size(), 6u);
    for (int x = 0; x < 2; ++x) {
      const std::uint8_t* pixel = rgb.row(0) + 3 * x;
      EXPECT_EQ((Rgb{pixel[0], pixel[1], pixel[2]}), c.pixels[x]) << "pixel " << x;
    }
  }
}

// Images of other depths are converted a band of rows at a time: each row
// lands in its own place, across the bands' edges too.
TEST(PixImageTest, ConvertsATallImageBandByBand) {
  constexpr int kWidth = 3, kHeight = 130;
  const PixPtr pix(pixCreate(kWidth, kHeight, 1));
  ASSERT_NE(pix, nullptr);
  const std::array<std::array<int, 2>, 4> ink = {{{0, 0}, {2, 63}, {1, 64}, {2, 129}}};
  for (const auto& [x, y] : ink) pixSetPixel(pix.get(), x, y, 1);
  const RgbImage rgb = RgbFromPix(*pix);
  ASSERT_EQ(rgb.width, kWidth);
  ASSERT_EQ(rgb.height, kHeight);
  ASSERT_EQ(rgb.pixels.size(), 3u * kWidth * kHeight);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const bool is_ink = std::ranges::find(ink, std::array<int, 2>{x, y}) != ink.end();
      const std::uint8_t* pixel = rgb.row(y) + 3 * x;
      const Rgb expected = is_ink ? Rgb{0, 0, 0} : Rgb{255, 255, 255};
      EXPECT_EQ((Rgb{pixel[0], pixel[1], pixel[2]}), expected)
          << "pixel " << x << ", " << y;
    }
  }
}

}  // namespace
}  // namespace ulvexocr::paddle
