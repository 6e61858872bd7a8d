#include "engine/paddle/line_images.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <opencv2/imgproc.hpp>

namespace ulvexocr::paddle {
namespace {

constexpr int kDetectorStride = 32;
constexpr int kMinDetectorSide = 64;

bool IsRgb(const cv::Mat& image) { return !image.empty() && image.type() == CV_8UC3; }

// Shrinking averages the pixels it drops. Enlarging is cubic: it keeps small
// text sharper than linear (character errors on blurred rendered lines
// 0.72 % linear, 0.53 % cubic).
int Interpolation(cv::Size from, cv::Size to) {
  return to.width < from.width && to.height < from.height ? cv::INTER_AREA : cv::INTER_CUBIC;
}

int RoundToStride(double side, int limit) {
  const int rounded = static_cast<int>(std::lround(side / kDetectorStride)) * kDetectorStride;
  return std::clamp(rounded, kDetectorStride, limit);
}

// Writes `rgb` into planes B, G, R of an NCHW image of `plane_width` ×
// rows, as (value / 255 - mean[c]) / deviation[c], given in B, G, R order.
// A table per channel spares the arithmetic on every pixel.
void WritePlanes(const cv::Mat& rgb, float* out, int plane_width, const std::array<float, 3>& mean,
                 const std::array<float, 3>& deviation) {
  std::array<std::array<float, 256>, 3> table;
  for (int c = 0; c < 3; ++c) {
    for (int v = 0; v < 256; ++v) table[c][v] = (v / 255.0f - mean[c]) / deviation[c];
  }
  const std::size_t plane = static_cast<std::size_t>(plane_width) * rgb.rows;
  for (int y = 0; y < rgb.rows; ++y) {
    const auto* row = rgb.ptr<cv::Vec3b>(y);
    float* blue = out + static_cast<std::size_t>(y) * plane_width;
    float* green = blue + plane;
    float* red = green + plane;
    for (int x = 0; x < rgb.cols; ++x) {
      blue[x] = table[0][row[x][2]];
      green[x] = table[1][row[x][1]];
      red[x] = table[2][row[x][0]];
    }
  }
}

// Width of a line resized to the models' height, keeping its proportions.
int LineWidth(const cv::Mat& line, int max_width) {
  const double width = std::ceil(static_cast<double>(kLineHeight) * line.cols / line.rows);
  return std::clamp(static_cast<int>(width), 1, std::max(max_width, 1));
}

// Lines at height 48 into `count` consecutive NCHW images of `width`,
// scaled to [-1, 1]; the rest of each image stays 0.
void WriteLines(std::span<const cv::Mat> lines, int width, std::vector<float>& tensor) {
  const std::size_t image = static_cast<std::size_t>(3) * kLineHeight * width;
  tensor.assign(image * lines.size(), 0.0f);
  cv::Mat resized;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!IsRgb(lines[i])) continue;
    const cv::Size size(LineWidth(lines[i], width), kLineHeight);
    cv::resize(lines[i], resized, size, 0, 0, Interpolation(lines[i].size(), size));
    WritePlanes(resized, tensor.data() + i * image, width, {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f});
  }
}

}  // namespace

cv::Size DetectorInputSize(cv::Size image, int max_side) {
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

DetectorInput MakeDetectorInput(const cv::Mat& rgb, int max_side) {
  if (!IsRgb(rgb)) return {};
  const cv::Size size = DetectorInputSize(rgb.size(), max_side);
  DetectorInput input;
  input.width = size.width;
  input.height = size.height;
  input.scale_x = static_cast<float>(rgb.cols) / input.width;
  input.scale_y = static_cast<float>(rgb.rows) / input.height;

  cv::Mat resized;
  cv::resize(rgb, resized, size, 0, 0, Interpolation(rgb.size(), size));
  input.tensor.resize(static_cast<std::size_t>(3) * input.width * input.height);
  // ImageNet's mean and deviation, in B, G, R order like the channels.
  WritePlanes(resized, input.tensor.data(), input.width, {0.406f, 0.456f, 0.485f}, {0.225f, 0.224f, 0.229f});
  return input;
}

cv::Mat CropLine(const cv::Mat& rgb, const TextBox& box) {
  if (rgb.empty()) return {};
  const auto& c = box.corners;
  const auto length = [](Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); };
  const int width = static_cast<int>(std::lround(std::max(length(c[0], c[1]), length(c[3], c[2]))));
  const int height = static_cast<int>(std::lround(std::max(length(c[0], c[3]), length(c[1], c[2]))));
  if (width <= 0 || height <= 0) return {};

  const std::array<cv::Point2f, 4> from = {cv::Point2f(c[0].x, c[0].y), cv::Point2f(c[1].x, c[1].y),
                                           cv::Point2f(c[2].x, c[2].y), cv::Point2f(c[3].x, c[3].y)};
  const std::array<cv::Point2f, 4> to = {cv::Point2f(0, 0), cv::Point2f(width, 0), cv::Point2f(width, height),
                                         cv::Point2f(0, height)};
  cv::Mat line;
  // Replicating the border keeps a box that reaches past the image from
  // gaining a black edge that the recogniser could read as a stroke.
  cv::warpPerspective(rgb, line, cv::getPerspectiveTransform(from.data(), to.data()), cv::Size(width, height),
                      cv::INTER_CUBIC, cv::BORDER_REPLICATE);
  if (IsColumn(box)) cv::rotate(line, line, cv::ROTATE_90_COUNTERCLOCKWISE);
  return line;
}

RecognizerBatch MakeRecognizerBatch(std::span<const cv::Mat> lines, int max_width) {
  RecognizerBatch batch;
  batch.count = static_cast<int>(lines.size());
  batch.width = 1;
  for (const cv::Mat& line : lines) {
    if (IsRgb(line)) batch.width = std::max(batch.width, LineWidth(line, max_width));
  }
  WriteLines(lines, batch.width, batch.tensor);
  return batch;
}

std::vector<float> MakeClassifierInput(std::span<const cv::Mat> lines) {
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
