/*
 * Converts a drag over a frozen screen image into the pixel rectangle to crop, and answers two
 * questions about a capture's result: whether its text is worth copying and how to label the
 * selection's size. SelectionToCrop orders the corners, rejects clicks in logical units, then
 * scales, rounds and clamps each edge through ToPixel.
 */
#include "ui/capture.h"

#include <algorithm>
#include <cmath>

namespace ulvexocr::ui {
namespace {

int ToPixel(double logical, double device_pixel_ratio, int limit) {
  // For example, 100.3 at ratio 1.5 gives 150.45, which rounds to 150. The limit itself is
  // allowed, as it serves as an exclusive right or bottom edge.
  const double pixel = std::round(logical * device_pixel_ratio);
  // Clamped as a double first: a pointer far off the screen must not overflow int.
  return static_cast<int>(std::clamp(pixel, 0.0, static_cast<double>(limit)));
}

}  // namespace

std::optional<PixelRect> SelectionToCrop(LogicalPoint press, LogicalPoint release, double device_pixel_ratio,
                                         int image_width, int image_height) {
  // Written as a negation so that a NaN ratio is rejected along with zero and negative ones.
  if (!(device_pixel_ratio > 0) || image_width <= 0 || image_height <= 0) return std::nullopt;
  const double left = std::min(press.x, release.x);
  const double right = std::max(press.x, release.x);
  const double top = std::min(press.y, release.y);
  const double bottom = std::max(press.y, release.y);
  // Also false for NaN coordinates.
  if (!(right - left >= kMinimumSelection && bottom - top >= kMinimumSelection)) return std::nullopt;

  const int x0 = ToPixel(left, device_pixel_ratio, image_width);
  const int x1 = ToPixel(right, device_pixel_ratio, image_width);
  const int y0 = ToPixel(top, device_pixel_ratio, image_height);
  const int y1 = ToPixel(bottom, device_pixel_ratio, image_height);
  // A selection wholly past one side of the image clamps both of its edges to the same bound, for
  // example 0 and 0. That gives a zero size.
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return PixelRect{x0, y0, x1 - x0, y1 - y0};
}

bool HasTextToCopy(std::string_view lines) {
  return lines.find_first_not_of(" \t\r\n") != std::string_view::npos;
}

std::string DescribeSelectionSize(const PixelRect& crop) {
  return std::to_string(crop.width) + " × " + std::to_string(crop.height);
}

}  // namespace ulvexocr::ui
