#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ulvexocr::ui {

// A point on a screen in the toolkit's logical (device-independent) units,
// relative to the screen's top-left corner.
struct LogicalPoint {
  double x = 0;
  double y = 0;
};

// A rectangle of an image in its real pixels.
struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// A selection narrower or lower than this, in logical units, is a click
// (which cancels), not a drag: no text fits in it anyway.
inline constexpr double kMinimumSelection = 3;

// The part of a screen's frozen image (`image_width` × `image_height` real
// pixels, taken at `device_pixel_ratio` real pixels per logical unit) that a
// selection dragged from `press` to `release` covers, in any direction. Edges
// are rounded to the nearest real pixel and clipped to the image, since the
// pointer may leave the screen while dragging. nullopt for a click without a
// drag, and for a selection that lies wholly outside the image.
std::optional<PixelRect> SelectionToCrop(LogicalPoint press, LogicalPoint release, double device_pixel_ratio,
                                         int image_width, int image_height);

// The capture's global hotkey, as the windows name it.
inline constexpr char kCaptureHotkey[] = "Ctrl+Alt+A";

// Whether a capture's recognised `lines` go on the clipboard: only when they
// hold something besides blanks and line breaks, so that a selection with no
// text leaves what the user had copied.
bool HasTextToCopy(std::string_view lines);

// The size shown beside the selection, in real pixels: "640 × 480".
std::string DescribeSelectionSize(const PixelRect& crop);

}  // namespace ulvexocr::ui
