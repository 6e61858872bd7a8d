#pragma once

// The plane geometry of text detection, on plain arrays: the regions of a
// thresholded map, their convex hulls and minimum-area rectangles, the mean
// of the map over a region, and a convex polygon pushed outwards. Written
// here, not taken from an imaging library, so the engine builds the same
// on every system; its tests hold it against OpenCV and Clipper.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/paddle/text_boxes.h"

namespace ulvexocr::paddle {

// A row's run of set pixels, from x_begin up to (not including) x_end.
struct PixelRun {
  int y = 0, x_begin = 0, x_end = 0;
};

// One 8-connected region of set pixels: its runs, top to bottom and left to
// right within a row, and its bounding box (inclusive).
struct Region {
  std::vector<PixelRun> runs;
  int x_min = 0, y_min = 0, x_max = 0, y_max = 0;
};

// The 8-connected regions of the nonzero pixels of `mask` (height rows of
// width bytes), in the order of their first pixel, row by row. A mask whose
// size is not width × height gives none.
std::vector<Region> FindRegions(std::span<const std::uint8_t> mask, int width, int height);

// The convex hull of `points`, counter-clockwise in a y-down image (clockwise
// as seen), without collinear points; fewer than three distinct points come
// back as they are, duplicates removed.
std::vector<Point> ConvexHull(std::vector<Point> points);

// The hull of a region's pixel centres (pixel (x, y) at (x, y)).
std::vector<Point> RegionHull(const Region& region);

// The smallest rectangle, at any angle, around `points`: its corners in turn
// around it, and the lengths of its two sides (the first from corners[0] to
// corners[1]). Points on a line give a rectangle of width zero; no points,
// all four corners at the origin.
struct MinimumRectangle {
  std::array<Point, 4> corners{};
  float side_a = 0, side_b = 0;
};
MinimumRectangle MinAreaRect(std::span<const Point> points);

// The mean of `map` (height rows of width values) over the region and every
// hole it encloses: all that its outline surrounds.
float RegionMean(std::span<const float> map, int width, int height, const Region& region);

// A convex polygon (its points in turn, either direction) pushed outwards by
// `distance` with round corners: each corner becomes an arc whose chords lie
// within `arc_tolerance` of the true circle. Points clockwise as seen.
std::vector<Point> OffsetConvexPolygon(std::span<const Point> polygon, double distance, double arc_tolerance);

}  // namespace ulvexocr::paddle
