#pragma once

// The few image operations the PP-OCR engine needs, on plain RGB images, so
// that the engine builds where OpenCV is missing. Each computes what the
// OpenCV call the engine used before computes, in the same fixed-point
// arithmetic where OpenCV uses one; tests/rgb_transforms_test.cpp compares
// them with OpenCV.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/paddle/text_boxes.h"
#include "engine/rgb_image.h"

namespace ulvexocr::paddle {

enum class Resampling {
  kArea,   // each target pixel the mean of the source area it covers (OpenCV's INTER_AREA), for shrinking
  kCubic,  // bicubic with a = -0.75, edges replicated (OpenCV's INTER_CUBIC)
};

// `image` resized to `width` x `height` (both at least 1). kArea expects a
// target no larger than the source in either direction. An empty image or
// target gives an empty image.
RgbImage Resized(const RgbImage& image, int width, int height, Resampling how);

// The quadrilateral `corners` of `image` (clockwise from top-left) mapped by
// a perspective transform onto an upright `width` x `height` image, sampled
// bicubically at 1/32 pixel with the edges replicated beyond the image
// (OpenCV's warpPerspective with INTER_CUBIC and BORDER_REPLICATE). Empty
// for an empty image, a target without area or corners that span no area.
RgbImage WarpQuad(const RgbImage& image, const std::array<Point, 4>& corners, int width, int height);

enum class Rotation { kClockwise, kHalf, kCounterClockwise };

// `image` turned by 90° clockwise, 180° or 90° counter-clockwise.
RgbImage Rotated(const RgbImage& image, Rotation how);

// The grey level of each pixel, row by row: (9798 R + 19235 G + 3735 B) / 2^15
// rounded, as OpenCV's RGB to grey conversion.
std::vector<std::uint8_t> GrayLevels(const RgbImage& image);

// Otsu's threshold of `gray`: the level that best separates its histogram
// into two classes (pixels above it are one class). 0 for no pixels or one
// level only.
int OtsuThreshold(std::span<const std::uint8_t> gray);

}  // namespace ulvexocr::paddle
