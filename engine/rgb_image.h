#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ulvexocr {

// An image as the PP-OCR engine takes it on every system: 8-bit RGB, rows
// top to bottom with no padding between them. Each system's decoder
// (Leptonica on Linux, the Windows Imaging Component on Windows) fills one,
// so that the engine itself needs neither.
struct RgbImage {
  int width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 3 bytes, R G B

  RgbImage() = default;
  RgbImage(int w, int h) : width(w), height(h), pixels(static_cast<std::size_t>(w) * h * 3) {}

  bool empty() const { return width <= 0 || height <= 0; }
  std::uint8_t* row(int y) { return pixels.data() + static_cast<std::size_t>(y) * width * 3; }
  const std::uint8_t* row(int y) const { return pixels.data() + static_cast<std::size_t>(y) * width * 3; }
};

}  // namespace ulvexocr
