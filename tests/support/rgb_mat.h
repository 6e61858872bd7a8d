#pragma once

// Between the engine's RgbImage and OpenCV's matrices, for the tests that
// draw with OpenCV or use it as an oracle.

#include <cstring>
#include <opencv2/core.hpp>

#include "engine/rgb_image.h"

namespace ulvexocr {

inline RgbImage RgbOf(const cv::Mat& mat) {
  if (mat.empty() || mat.type() != CV_8UC3) return {};
  RgbImage image(mat.cols, mat.rows);
  for (int y = 0; y < mat.rows; ++y)
    std::memcpy(image.row(y), mat.ptr(y), static_cast<std::size_t>(mat.cols) * 3);
  return image;
}

inline cv::Mat MatOf(const RgbImage& image) {
  if (image.empty()) return {};
  cv::Mat mat(image.height, image.width, CV_8UC3);
  for (int y = 0; y < image.height; ++y)
    std::memcpy(mat.ptr(y), image.row(y), static_cast<std::size_t>(image.width) * 3);
  return mat;
}

}  // namespace ulvexocr
