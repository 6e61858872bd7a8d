#pragma once

// Model inputs made from images: the detector's tensor, the crops of the
// detected lines and the tensors of the direction classifier and the
// recogniser. Pure functions of RGB images.
//
// The PP-OCR models were trained on images in OpenCV's BGR order, so every
// tensor here holds the channels as B, G, R.

#include <span>
#include <vector>

#include "engine/paddle/text_boxes.h"
#include "engine/rgb_image.h"

namespace ulvexocr::paddle {

// Height of the recogniser's and the classifier's input lines.
inline constexpr int kLineHeight = 48;
// Width of the direction classifier's input.
inline constexpr int kClassifierWidth = 192;

struct ImageSize {
  int width = 0, height = 0;
  bool operator==(const ImageSize&) const = default;
};

// The detector's input: NCHW 1 × 3 × height × width, each channel normalised
// with the ImageNet mean and deviation. scale_x and scale_y take the
// detector's (and its map's) pixels back to the source: source x = map x ×
// scale_x, as ScaleBoxes wants them.
struct DetectorInput {
  std::vector<float> tensor;
  int width = 0, height = 0;
  float scale_x = 1, scale_y = 1;
};

// `rgb` scaled so that the long side is at most max_side (at least 64) and
// the short side at least 64 (small images upscaled) where the long side
// allows it, then each side rounded to a multiple of 32 (at least 32) as the
// detector's strides need. An empty image gives an empty input (width 0).
DetectorInput MakeDetectorInput(const RgbImage& rgb, int max_side);
// The size of that input for an image of `image`'s size (0 × 0 for an empty
// one).
ImageSize DetectorInputSize(ImageSize image, int max_side);

// The box's quadrilateral cut out of `rgb` and straightened by a perspective
// warp into an upright line as wide as the box's longer top or bottom edge
// and as high as its longer left or right edge. A vertical column
// (IsColumn) is turned 90° counter-clockwise, so that its top comes first on
// the left. An empty image or a box
// without area gives an empty image.
RgbImage CropLine(const RgbImage& rgb, const TextBox& box);

// Batch tensor for the recogniser: each line resized to height 48, width in
// proportion (at least 1, at most max_width), scaled to [-1, 1],
// right-padded with 0 to the batch's widest; NCHW count × 3 × 48 × width.
// Lines that are empty are all padding, so that the batch
// keeps the order and count of `lines`.
struct RecognizerBatch {
  std::vector<float> tensor;
  int count = 0, width = 0;
};
RecognizerBatch MakeRecognizerBatch(std::span<const RgbImage> lines, int max_width);

// How lines sorted by width go into recogniser runs: `widths` are the
// lines' widths at the recogniser's height, ascending. A run pads its lines
// to its widest, and takes the next line while it holds fewer than
// `max_lines` and its count times its widest stays within `max_columns`; a
// line wider than that runs alone. Gives the end (exclusive) of each run, in
// order; the last is widths.size().
std::vector<std::size_t> RecognitionBatchEnds(std::span<const double> widths, std::size_t max_lines,
                                              double max_columns);

// Input of the direction classifier: count × 3 × 48 × 192, each line resized
// to height 48 and width in proportion (at most 192), scaled to [-1, 1],
// right-padded with 0.
std::vector<float> MakeClassifierInput(std::span<const RgbImage> lines);

}  // namespace ulvexocr::paddle
