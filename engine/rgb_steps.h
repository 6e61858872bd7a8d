#pragma once

// The steps after decoding that both systems' RgbDocument take in the same
// code, so that a page looks the same whichever decoder read it.

#include <cstddef>
#include <cstdint>

#include "engine/rgb_image.h"

namespace ulvexocr {

// `image` as it is meant to be seen for an EXIF orientation of 1 to 8
// (ReadJpegOrientation's meanings: 6 is shown turned a quarter clockwise);
// any other value gives it back as it is.
RgbImage OrientRgb(RgbImage image, int orientation);

// Pixels of four bytes each with straight (not premultiplied) alpha, rows
// `stride` bytes apart, and where each channel lies within a pixel (byte
// offsets 0 to 3), so that each decoder's own layout is read where it lies.
struct RgbaPixels {
  static constexpr int kNoAlpha = -1;  // every pixel opaque, the fourth byte undefined
  const std::uint8_t* data = nullptr;
  int width = 0, height = 0;
  std::size_t stride = 0;
  int red = 0, green = 1, blue = 2, alpha = 3;
};

// `pixels` laid on a plain background that contrasts with their opaque
// pixels, as FlattenAlpha (engine/image_preparation.h) does for the service:
// black when the mean luminance of the pixels with alpha of 128 or more is
// 128 or more, white otherwise (and when there are none); each channel
// blended and rounded to nearest, the same bytes FlattenAlpha gives.
RgbImage FlattenRgba(const RgbaPixels& pixels);

}  // namespace ulvexocr
