/*
 * Rotates or mirrors a decoded RGB image into its viewing orientation, and turns four-byte pixels
 * of any channel layout into packed RGB, laying transparent pixels on black or white. Both work by
 * destination: each output pixel looks up where its bytes lie in the source.
 */
#include "engine/rgb_steps.h"

#include <cstring>
#include <utility>

namespace ulvexocr {

RgbImage OrientRgb(RgbImage image, int orientation) {
  if (orientation < 2 || orientation > 8) return image;
  const int w = image.width, h = image.height;
  // Orientations 5 to 8 swap the axes, so a 40 x 10 image with orientation 6 comes out 10 x 40.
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
        // A quarter turn clockwise: shown (0, 0) comes from stored (0, h - 1), so the bottom-left
        // corner ends up top-left.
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

RgbImage FlattenRgba(const RgbaPixels& pixels) {
  RgbImage out(pixels.width, pixels.height);
  const int r = pixels.red, g = pixels.green, b = pixels.blue;
  const auto pixel = [&](int x, int y) {
    return pixels.data + static_cast<std::size_t>(y) * pixels.stride + static_cast<std::size_t>(x) * 4;
  };
  if (pixels.alpha == RgbaPixels::kNoAlpha) {
    for (int y = 0; y < out.height; ++y) {
      std::uint8_t* to = out.row(y);
      for (int x = 0; x < out.width; ++x, to += 3) {
        const std::uint8_t* p = pixel(x, y);
        to[0] = p[r], to[1] = p[g], to[2] = p[b];
      }
    }
    return out;
  }
  const int a = pixels.alpha;
  // Summed in FlattenAlpha's order and arithmetic, so that a mean right at
  // 128 falls on the same side.
  double luminance = 0, opaque = 0;
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      const std::uint8_t* p = pixel(x, y);
      // Only pixels at least half opaque count toward the mean that picks the background.
      if (p[a] < 128) continue;
      luminance += 0.299 * int{p[r]} + 0.587 * int{p[g]} + 0.114 * int{p[b]};
      ++opaque;
    }
  }
  // A mean luminance of 200 (light text) gives black and 100 gives white; with no opaque pixel at
  // all the background is white.
  const int background = opaque > 0 && luminance / opaque >= 128 ? 0 : 255;
  const auto blend = [background](int value, int alpha) {
    // Adding 127 before dividing by 255 rounds to nearest: 200 at alpha 128 on black gives (25600
    // + 127) / 255 = 100.
    return static_cast<std::uint8_t>((value * alpha + background * (255 - alpha) + 127) / 255);
  };
  for (int y = 0; y < out.height; ++y) {
    std::uint8_t* to = out.row(y);
    for (int x = 0; x < out.width; ++x, to += 3) {
      const std::uint8_t* p = pixel(x, y);
      to[0] = blend(p[r], p[a]), to[1] = blend(p[g], p[a]), to[2] = blend(p[b], p[a]);
    }
  }
  return out;
}

}  // namespace ulvexocr
