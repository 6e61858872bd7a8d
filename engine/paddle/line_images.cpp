#include "engine/paddle/line_images.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "engine/paddle/rgb_transforms.h"

namespace ulvexocr::paddle {
namespace {

constexpr int kDetectorStride = 32;
constexpr int kMinDetectorSide = 64;

// Shrinking averages the pixels it drops. Enlarging is cubic: it keeps small
// text sharper than linear (character errors on blurred rendered lines
// 0.72 % linear, 0.53 % cubic).
RgbImage ResizedFor(const RgbImage& image, ImageSize to) {
  const bool shrinking = to.width < image.width && to.height < image.height;
  return Resized(image, to.width, to.height, shrinking ? Resampling::kArea : Resampling::kCubic);
}

int RoundToStride(double side, int limit) {
  const int rounded = static_cast<int>(std::lround(side / kDetectorStride)) * kDetectorStride;
  return std::clamp(rounded, kDetectorStride, limit);
}

// Writes `rgb` into planes B, G, R of an NCHW image of `plane_width` ×
// rows, as (value / 255 - mean[c]) / deviation[c], given in B, G, R order.
// A table per channel spares the arithmetic on every pixel.
void WritePlanes(const RgbImage& rgb, float* out, int plane_width, const std::array<float, 3>& mean,
                 const std::array<float, 3>& deviation) {
  std::array<std::array<float, 256>, 3> table;
  for (int c = 0; c < 3; ++c) {
    for (int v = 0; v < 256; ++v) table[c][v] = (v / 255.0f - mean[c]) / deviation[c];
  }
  const std::size_t plane = static_cast<std::size_t>(plane_width) * rgb.height;
  for (int y = 0; y < rgb.height; ++y) {
    const std::uint8_t* row = rgb.row(y);
    float* blue = out + static_cast<std::size_t>(y) * plane_width;
    float* green = blue + plane;
    float* red = green + plane;
    for (int x = 0; x < rgb.width; ++x) {
      blue[x] = table[0][row[3 * x + 2]];
      green[x] = table[1][row[3 * x + 1]];
      red[x] = table[2][row[3 * x]];
    }
  }
}

// Width of a line resized to the models' height, keeping its proportions.
int LineWidth(const RgbImage& line, int max_width) {
  const double width = std::ceil(static_cast<double>(kLineHeight) * line.width / line.height);
  return std::clamp(static_cast<int>(width), 1, std::max(max_width, 1));
}

// Lines at height 48 into `count` consecutive NCHW images of `width`,
// scaled to [-1, 1]; the rest of each image stays 0.
void WriteLines(std::span<const RgbImage> lines, int width, std::vector<float>& tensor) {
  const std::size_t image = static_cast<std::size_t>(3) * kLineHeight * width;
  tensor.assign(image * lines.size(), 0.0f);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    const RgbImage resized = ResizedFor(lines[i], {LineWidth(lines[i], width), kLineHeight});
    WritePlanes(resized, tensor.data() + i * image, width, {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f});
  }
}

}  // namespace

ImageSize DetectorInputSize(ImageSize image, int max_side) {
  if (image.width <= 0 || image.height <= 0) return {};
  max_side = std::max(max_side, kMinDetectorSide);
  const double long_side = std::max(image.width, image.height);
  const double short_side = std::min(image.width, image.height);
  double ratio = std::min(1.0, max_side / long_side);
  if (short_side * ratio < kMinDetectorSide)
    ratio = std::min(kMinDetectorSide / short_side, max_side / long_side);
  const int limit = max_side / kDetectorStride * kDetectorStride;
  return {RoundToStride(image.width * ratio, limit), RoundToStride(image.height * ratio, limit)};
}

DetectorInput MakeDetectorInput(const RgbImage& rgb, int max_side) {
  if (rgb.empty()) return {};
  const ImageSize size = DetectorInputSize({rgb.width, rgb.height}, max_side);
  DetectorInput input;
  input.width = size.width;
  input.height = size.height;
  input.scale_x = static_cast<float>(rgb.width) / input.width;
  input.scale_y = static_cast<float>(rgb.height) / input.height;

  const RgbImage resized = ResizedFor(rgb, size);
  input.tensor.resize(static_cast<std::size_t>(3) * input.width * input.height);
  // ImageNet's mean and deviation, in B, G, R order like the channels.
  WritePlanes(resized, input.tensor.data(), input.width, {0.406f, 0.456f, 0.485f}, {0.225f, 0.224f, 0.229f});
  return input;
}

RgbImage CropLine(const RgbImage& rgb, const TextBox& box) {
  if (rgb.empty()) return {};
  const auto& c = box.corners;
  const auto length = [](Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); };
  const int width = static_cast<int>(std::lround(std::max(length(c[0], c[1]), length(c[3], c[2]))));
  const int height = static_cast<int>(std::lround(std::max(length(c[0], c[3]), length(c[1], c[2]))));
  if (width <= 0 || height <= 0) return {};

  // WarpQuad replicates the border, which keeps a box that reaches past the
  // image from gaining a black edge that the recogniser could read as a stroke.
  RgbImage line = WarpQuad(rgb, c, width, height);
  if (IsColumn(box)) return Rotated(line, Rotation::kCounterClockwise);
  return line;
}

RecognizerBatch MakeRecognizerBatch(std::span<const RgbImage> lines, int max_width) {
  RecognizerBatch batch;
  batch.count = static_cast<int>(lines.size());
  batch.width = 1;
  for (const RgbImage& line : lines) {
    if (!line.empty()) batch.width = std::max(batch.width, LineWidth(line, max_width));
  }
  WriteLines(lines, batch.width, batch.tensor);
  return batch;
}

std::vector<float> MakeClassifierInput(std::span<const RgbImage> lines) {
  std::vector<float> tensor;
  WriteLines(lines, kClassifierWidth, tensor);
  return tensor;
}

std::vector<std::size_t> RecognitionBatchEnds(std::span<const double> widths, std::size_t max_lines,
                                              double max_columns) {
  std::vector<std::size_t> ends;
  std::size_t start = 0;
  while (start < widths.size()) {
    std::size_t end = start + 1;
    while (end < widths.size() && end - start < max_lines &&
           static_cast<double>(end - start + 1) * widths[end] <= max_columns) {
      ++end;
    }
    ends.push_back(end);
    start = end;
  }
  return ends;
}

}  // namespace ulvexocr::paddle
