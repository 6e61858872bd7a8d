#pragma once

// The steps after decoding that both systems' RgbDocument take in the same
// code, so that a page looks the same whichever decoder read it.

#include <cstdint>

#include "engine/rgb_image.h"

namespace ulvexocr {

// `image` as it is meant to be seen for an EXIF orientation of 1 to 8
// (ReadJpegOrientation's meanings: 6 is shown turned a quarter clockwise);
// any other value gives it back as it is.
RgbImage OrientRgb(RgbImage image, int orientation);

// One colour channel of a pixel of straight (not premultiplied) alpha laid
// over white, rounded to nearest.
constexpr std::uint8_t OverWhite(std::uint8_t value, std::uint8_t alpha) {
  return static_cast<std::uint8_t>((value * alpha + 255 * (255 - alpha) + 127) / 255);
}

}  // namespace ulvexocr
