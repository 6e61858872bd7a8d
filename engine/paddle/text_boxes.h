#pragma once

// Text boxes of the PP-OCR detector (DB): from its probability map to boxes
// in the source image, and from boxes to lines in reading order. Pure
// functions over plain arrays, so that they are tested without a model.

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace ulvexocr::paddle {

struct Point {
  float x = 0, y = 0;
};

// A quadrilateral around one piece of text: corners clockwise from top-left
// (top-left, top-right, bottom-right, bottom-left, with y pointing down), in
// map pixels as FindTextBoxes returns them, in source-image pixels after
// ScaleBoxes. `score` is the mean probability inside the detected region.
struct TextBox {
  std::array<Point, 4> corners;
  float score = 0;
};

struct DetectionSettings {
  float threshold = 0.3f;      // a map pixel is text above this probability
  float box_threshold = 0.5f;  // a region is kept if its mean probability reaches this
  float unclip_ratio = 1.6f;   // how far the region is pushed outwards, see Unclip
  bool dilate = true;          // 2 × 2 dilation of the thresholded map, which closes gaps inside words
  int min_side = 3;            // regions narrower than this (in map pixels) are noise
  std::size_t max_boxes = 1000;
};

// Boxes of the probability map `probability` (height × width, row-major,
// values 0..1), in map pixels: the map thresholded (and dilated), each
// connected region's minimum-area rectangle, kept if its mean probability
// reaches settings.box_threshold, then pushed outwards by Unclip, because the
// detector marks only the shrunk core of each text region. A box's top edge
// is the upper of its two edges nearer horizontal: a column leaning by up to
// 45° keeps its short edges at top and bottom. At most
// settings.max_boxes boxes, in no particular order. A map whose size is not
// width × height (or an empty one) gives no boxes.
std::vector<TextBox> FindTextBoxes(std::span<const float> probability, int width, int height,
                                   const DetectionSettings& settings);

// The polygon pushed outwards by area × ratio / perimeter (DB's unclip),
// exactly: polygon offsetting with round corners, not a scaled copy. The
// polygon is a box, so convex; of any other, its convex hull is pushed. The
// points of the result are in no particular orientation. A polygon with
// fewer than three points, no area, coordinates beyond ±1e15 (or not
// finite) gives an empty result.
std::vector<Point> Unclip(std::span<const Point> polygon, float ratio);

// Boxes from map pixels to source pixels (x × scale_x, y × scale_y), each
// corner clamped to the source image, 0..source_width × 0..source_height.
void ScaleBoxes(std::vector<TextBox>& boxes, float scale_x, float scale_y, int source_width,
                int source_height);

// Whether the box holds a vertical column of text: its longer left or right
// edge at least 1.5 times its longer top or bottom edge.
bool IsColumn(const TextBox& box);

// Indices of `boxes` grouped into lines in reading order: lines top to
// bottom, boxes in a line left to right. A box joins a line when its centre
// lies within the vertical extent of the line's last box (followed along
// that box's slant, so that slightly skewed lines hold together) or that
// box's centre lies within its own. A tall box (IsColumn) joins a line as a
// narrow character when its centre lies within a neighbouring box's extent
// and it is at most 1.5 times that box's height; otherwise it is a vertical
// column, a line of its own. The columns follow each other right to left, as
// vertical CJK text is read, as one block at their mean height among the
// other lines.
// Every index appears exactly once.
std::vector<std::vector<std::size_t>> ArrangeInReadingOrder(std::span<const TextBox> boxes);

// Whether a blank belongs between two neighbouring boxes of one line: the gap
// between `left`'s right edge and `right`'s left edge is more than a tenth of
// their mean height. Boxes that touch or overlap are one piece of text that
// the detector split.
bool BoxesApart(const TextBox& left, const TextBox& right);

}  // namespace ulvexocr::paddle
