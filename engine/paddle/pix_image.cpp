#include "engine/paddle/pix_image.h"

#include <algorithm>
#include <leptonica/allheaders.h>

#include <cstdint>
#include <memory>

#include "engine/image.h"

namespace ulvexocr::paddle {
namespace {

// Rows converted to colour at a time, so that an image of another depth
// never has a whole 32-bit copy beside the result (4 bytes a pixel more).
constexpr int kBandRows = 64;

void CopyRows(const Pix& colour, RgbImage& rgb, int first_row) {
  const int width = pixGetWidth(&colour), height = pixGetHeight(&colour);
  const int words_per_line = pixGetWpl(&colour);
  const l_uint32* data = pixGetData(const_cast<Pix*>(&colour));
  for (int y = 0; y < height; ++y) {
    const l_uint32* line = data + static_cast<std::ptrdiff_t>(y) * words_per_line;
    std::uint8_t* out = rgb.row(first_row + y);
    for (int x = 0; x < width; ++x) {
      const l_uint32 pixel = line[x];
      *out++ = static_cast<unsigned char>(pixel >> L_RED_SHIFT);
      *out++ = static_cast<unsigned char>(pixel >> L_GREEN_SHIFT);
      *out++ = static_cast<unsigned char>(pixel >> L_BLUE_SHIFT);
    }
  }
}

}  // namespace

RgbImage RgbFromPix(const Pix& pix) {
  // Leptonica takes no const images, though these calls only read this one.
  Pix* source = const_cast<Pix*>(&pix);
  const int width = pixGetWidth(source), height = pixGetHeight(source);
  if (width <= 0 || height <= 0) return {};
  RgbImage rgb(width, height);
  if (pixGetDepth(source) == 32 && !pixGetColormap(source)) {
    CopyRows(pix, rgb, 0);
    return rgb;
  }
  for (int top = 0; top < height; top += kBandRows) {
    const int rows = std::min(kBandRows, height - top);
    const std::unique_ptr<BOX, decltype([](BOX* box) { boxDestroy(&box); })> band(
        boxCreate(0, top, width, rows));
    const PixPtr part(band ? pixClipRectangle(source, band.get(), nullptr) : nullptr);
    if (!part) return {};
    const PixPtr colour(pixConvertTo32(part.get()));
    if (!colour) return {};
    CopyRows(*colour, rgb, top);
  }
  return rgb;
}

}  // namespace ulvexocr::paddle
