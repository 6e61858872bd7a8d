#include "engine/rgb_steps.h"

#include <cstring>
#include <utility>

namespace ulvexocr {

RgbImage OrientRgb(RgbImage image, int orientation) {
  if (orientation < 2 || orientation > 8) return image;
  const int w = image.width, h = image.height;
  const bool transposed = orientation >= 5;
  RgbImage shown(transposed ? h : w, transposed ? w : h);
  // Where the pixel shown at (x, y) is stored.
  const auto source = [&](int x, int y) -> std::pair<int, int> {
    switch (orientation) {
      case 2:
        return {w - 1 - x, y};
      case 3:
        return {w - 1 - x, h - 1 - y};
      case 4:
        return {x, h - 1 - y};
      case 5:
        return {y, x};
      case 6:
        return {y, h - 1 - x};
      case 7:
        return {w - 1 - y, h - 1 - x};
      default:
        return {w - 1 - y, x};  // 8
    }
  };
  for (int y = 0; y < shown.height; ++y) {
    std::uint8_t* to = shown.row(y);
    for (int x = 0; x < shown.width; ++x, to += 3) {
      const auto [sx, sy] = source(x, y);
      std::memcpy(to, image.row(sy) + static_cast<std::size_t>(sx) * 3, 3);
    }
  }
  return shown;
}

}  // namespace ulvexocr
