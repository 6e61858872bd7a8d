#include "engine/paddle/text_boxes.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "engine/paddle/geometry.h"

namespace ulvexocr::paddle {
namespace {

// How far the round corners of an unclipped box may stray from the true
// arc, in pixels.
constexpr double kArcTolerance = 0.02;

float Distance(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

Point Midpoint(Point a, Point b) { return {(a.x + b.x) / 2, (a.y + b.y) / 2}; }

// Corners of a rotated rectangle (given in turn around it, either way)
// clockwise from top-left. Its top edge is the upper of the two edges nearer
// horizontal, so that a column leaning by up to 45° keeps its short edges at
// top and bottom (and stays a column) and a tilted line its long ones.
std::array<Point, 4> OrderedCorners(const std::array<Point, 4>& p) {
  const auto at = [&p](std::size_t i) { return p[i % 4]; };
  const Point edge{p[1].x - p[0].x, p[1].y - p[0].y};
  // Of the edges p[first] to p[first + 1] and its opposite, the upper.
  std::size_t top = std::abs(edge.x) >= std::abs(edge.y) ? 0 : 1;
  if (at(top).y + at(top + 1).y > at(top + 2).y + at(top + 3).y) top += 2;
  // Around the rectangle from the top edge's left end, towards its right end.
  const bool forward = at(top).x <= at(top + 1).x;
  const std::size_t start = forward ? top : top + 1;
  std::array<Point, 4> corners;
  for (std::size_t k = 0; k < 4; ++k) corners[k] = forward ? at(start + k) : at(start + 4 - k);
  return corners;
}

float ShortSide(const MinimumRectangle& rect) { return std::min(rect.side_a, rect.side_b); }

// A box's height: the mean length of its left and right edges.
float Height(const TextBox& box) {
  const auto& c = box.corners;
  return (Distance(c[0], c[3]) + Distance(c[1], c[2])) / 2;
}

Point Centre(const TextBox& box) {
  const auto& c = box.corners;
  return {(c[0].x + c[1].x + c[2].x + c[3].x) / 4, (c[0].y + c[1].y + c[2].y + c[3].y) / 4};
}

// How far `point` lies below the line through the box's centre along its
// slant. The slant is trusted only for boxes at least twice as wide as
// high: a box around one or two characters has no reliable direction.
float OffsetFromMidline(const TextBox& box, Point point) {
  const auto& c = box.corners;
  const Point left = Midpoint(c[0], c[3]);
  const Point right = Midpoint(c[1], c[2]);
  const Point centre = Centre(box);
  float slope = 0;
  const float run = right.x - left.x;
  if (run > 0 && run >= 2 * Height(box)) slope = (right.y - left.y) / run;
  return point.y - (centre.y + slope * (point.x - centre.x));
}

}  // namespace

std::vector<Point> Unclip(std::span<const Point> polygon, float ratio) {
  if (polygon.size() < 3) return {};
  // Coordinates this far out (or not finite) belong to no image.
  const auto in_range = [](Point p) { return std::abs(p.x) <= 1e15f && std::abs(p.y) <= 1e15f; };
  if (!std::all_of(polygon.begin(), polygon.end(), in_range)) return {};
  double twice_area = 0, perimeter = 0;
  for (std::size_t i = 0; i < polygon.size(); ++i) {
    const Point a = polygon[i], b = polygon[(i + 1) % polygon.size()];
    twice_area += static_cast<double>(a.x) * b.y - static_cast<double>(b.x) * a.y;
    perimeter += Distance(a, b);
  }
  const double area = std::abs(twice_area) / 2;
  if (area <= 0 || perimeter <= 0) return {};
  const double distance = area * ratio / perimeter;

  // The polygon is a detected box's rectangle: convex, as the offset needs.
  const std::vector<Point> hull = ConvexHull({polygon.begin(), polygon.end()});
  if (hull.size() < 3) return {};
  return OffsetConvexPolygon(hull, distance, kArcTolerance);
}

std::vector<TextBox> FindTextBoxes(std::span<const float> probability, int width, int height,
                                   const DetectionSettings& settings) {
  if (width <= 0 || height <= 0 || probability.size() != static_cast<std::size_t>(width) * height) return {};
  std::vector<std::uint8_t> mask(probability.size());
  std::transform(probability.begin(), probability.end(), mask.begin(),
                 [&](float p) -> std::uint8_t { return p > settings.threshold; });
  if (settings.dilate) {
    // 2 × 2: a pixel is set when it or its neighbour to the left, above, or
    // above-left is; bottom-up and right to left, so each reads its inputs
    // before they change.
    for (int y = height - 1; y >= 0; --y) {
      std::uint8_t* row = mask.data() + static_cast<std::size_t>(y) * width;
      const std::uint8_t* above = y > 0 ? row - width : nullptr;
      for (int x = width - 1; x >= 0; --x) {
        row[x] |= (x > 0 ? row[x - 1] : 0) | (above ? above[x] | (x > 0 ? above[x - 1] : 0) : 0);
      }
    }
  }

  std::vector<TextBox> boxes;
  for (const Region& region : FindRegions(mask, width, height)) {
    if (boxes.size() >= settings.max_boxes) break;
    const MinimumRectangle core = MinAreaRect(RegionHull(region));
    if (ShortSide(core) < settings.min_side) continue;
    const float score = RegionMean(probability, width, height, region);
    if (score < settings.box_threshold) continue;

    const std::vector<Point> grown = Unclip(OrderedCorners(core.corners), settings.unclip_ratio);
    if (grown.empty()) continue;
    const MinimumRectangle box = MinAreaRect(grown);
    // The grown box must clear the noise limit with room for the unclip.
    if (ShortSide(box) < settings.min_side + 2) continue;
    boxes.push_back({OrderedCorners(box.corners), score});
  }
  return boxes;
}

void ScaleBoxes(std::vector<TextBox>& boxes, float scale_x, float scale_y, int source_width,
                int source_height) {
  const float max_x = static_cast<float>(std::max(source_width, 0));
  const float max_y = static_cast<float>(std::max(source_height, 0));
  for (TextBox& box : boxes) {
    for (Point& p : box.corners) {
      p.x = std::clamp(p.x * scale_x, 0.0f, max_x);
      p.y = std::clamp(p.y * scale_y, 0.0f, max_y);
    }
  }
}

std::vector<std::vector<std::size_t>> ArrangeInReadingOrder(std::span<const TextBox> boxes) {
  // Left to right, each box joins the line whose last box it continues best,
  // so a skewed line is followed box by box rather than judged by its first.
  std::vector<std::size_t> order(boxes.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::vector<Point> centres(boxes.size());
  std::transform(boxes.begin(), boxes.end(), centres.begin(), Centre);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return centres[a].x < centres[b].x; });

  std::vector<std::vector<std::size_t>> lines;
  std::vector<std::size_t> tall;
  for (const std::size_t index : order) {
    const TextBox& box = boxes[index];
    if (IsColumn(box)) {
      tall.push_back(index);
      continue;
    }
    std::vector<std::size_t>* best = nullptr;
    float best_offset = std::numeric_limits<float>::infinity();
    for (auto& line : lines) {
      const TextBox& last = boxes[line.back()];
      const float offset = std::abs(OffsetFromMidline(last, centres[index]));
      const bool continues = offset <= Height(last) / 2 ||
                             std::abs(OffsetFromMidline(box, centres[line.back()])) <= Height(box) / 2;
      if (continues && offset < best_offset) {
        best = &line;
        best_offset = offset;
      }
    }
    if (best) {
      best->push_back(index);
    } else {
      lines.push_back({index});
    }
  }

  // A tall box no higher than a line's box next to it is a narrow character
  // of that line ("1", "!", a comma); the others are vertical columns.
  std::vector<std::size_t> columns;
  for (const std::size_t index : tall) {
    std::vector<std::size_t>* best = nullptr;
    float best_offset = std::numeric_limits<float>::infinity();
    for (auto& line : lines) {
      const TextBox& near =
          boxes[*std::min_element(line.begin(), line.end(), [&](std::size_t a, std::size_t b) {
            return std::abs(centres[a].x - centres[index].x) < std::abs(centres[b].x - centres[index].x);
          })];
      const float offset = std::abs(OffsetFromMidline(near, centres[index]));
      if (offset <= Height(near) / 2 && Height(boxes[index]) <= 1.5f * Height(near) && offset < best_offset) {
        best = &line;
        best_offset = offset;
      }
    }
    if (best) {
      best->insert(
          std::upper_bound(best->begin(), best->end(), index,
                           [&](std::size_t a, std::size_t b) { return centres[a].x < centres[b].x; }),
          index);
    } else {
      columns.push_back(index);
    }
  }

  const auto mean_y = [&](std::span<const std::size_t> indices) {
    float sum = 0;
    for (const std::size_t index : indices) sum += centres[index].y;
    return sum / static_cast<float>(indices.size());
  };
  struct Entry {
    float y, x;  // ordered by y, then by x
    std::vector<std::size_t> line;
  };
  std::vector<Entry> entries;
  entries.reserve(lines.size() + columns.size());
  for (auto& line : lines) entries.push_back({mean_y(line), 0, std::move(line)});
  // Vertical columns are read right to left; they stand together as one
  // block, placed among the lines at their mean height.
  if (!columns.empty()) {
    const float block_y = mean_y(columns);
    for (const std::size_t index : columns) entries.push_back({block_y, -centres[index].x, {index}});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.y < b.y || (a.y == b.y && a.x < b.x); });
  std::vector<std::vector<std::size_t>> arranged;
  arranged.reserve(entries.size());
  for (auto& entry : entries) arranged.push_back(std::move(entry.line));
  return arranged;
}

bool IsColumn(const TextBox& box) {
  const auto& c = box.corners;
  const float width = std::max(Distance(c[0], c[1]), Distance(c[3], c[2]));
  const float height = std::max(Distance(c[0], c[3]), Distance(c[1], c[2]));
  return height > 0 && height >= 1.5f * width;
}

bool BoxesApart(const TextBox& left, const TextBox& right) {
  const float gap =
      Midpoint(right.corners[0], right.corners[3]).x - Midpoint(left.corners[1], left.corners[2]).x;
  return gap > (Height(left) + Height(right)) / 2 * 0.1f;
}

}  // namespace ulvexocr::paddle
