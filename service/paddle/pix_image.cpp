/*
 * Widens any Leptonica image to 32 bits a pixel, then copies its red, green and blue bytes, in
 * that order, into a three-channel OpenCV matrix; returns an empty matrix when the conversion
 * fails.
 */
#include "service/paddle/pix_image.h"

#include <leptonica/allheaders.h>

#include "service/image.h"

namespace ulvexocr::paddle {

cv::Mat RgbFromPix(const Pix& pix) {
  // Leptonica takes no const images, though converting only reads this one.
  const PixPtr colour(pixConvertTo32(const_cast<Pix*>(&pix)));
  if (!colour) return {};
  const int width = pixGetWidth(colour.get()), height = pixGetHeight(colour.get());
  const int words_per_line = pixGetWpl(colour.get());
  const l_uint32* data = pixGetData(colour.get());
  cv::Mat rgb(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y) {
    // Rows are words_per_line words apart, which can exceed the width; the product is taken in
    // ptrdiff_t, not int.
    const l_uint32* line = data + static_cast<std::ptrdiff_t>(y) * words_per_line;
    auto* out = rgb.ptr<unsigned char>(y);
    for (int x = 0; x < width; ++x) {
      const l_uint32 pixel = line[x];
      *out++ = static_cast<unsigned char>(pixel >> L_RED_SHIFT);
      *out++ = static_cast<unsigned char>(pixel >> L_GREEN_SHIFT);
      *out++ = static_cast<unsigned char>(pixel >> L_BLUE_SHIFT);
    }
  }
  return rgb;
}

}  // namespace ulvexocr::paddle
