#include "engine/paddle/geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>

namespace ulvexocr::paddle {
namespace {

double Cross(Point o, Point a, Point b) {
  return (static_cast<double>(a.x) - o.x) * (static_cast<double>(b.y) - o.y) -
         (static_cast<double>(a.y) - o.y) * (static_cast<double>(b.x) - o.x);
}

// Union-find over run indices, by size.
class Components {
 public:
  std::size_t Add() {
    parent_.push_back(parent_.size());
    return parent_.size() - 1;
  }
  std::size_t Find(std::size_t i) {
    while (parent_[i] != i) i = parent_[i] = parent_[parent_[i]];
    return i;
  }
  void Join(std::size_t a, std::size_t b) {
    a = Find(a), b = Find(b);
    if (a != b) parent_[std::max(a, b)] = std::min(a, b);  // the earlier run stays the root
  }

 private:
  std::vector<std::size_t> parent_;
};

}  // namespace

std::vector<Region> FindRegions(std::span<const std::uint8_t> mask, int width, int height) {
  if (width <= 0 || height <= 0 || mask.size() != static_cast<std::size_t>(width) * height) return {};
  std::vector<PixelRun> runs;
  Components components;
  std::size_t previous_begin = 0, previous_end = 0;  // the runs of the row above
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = mask.data() + static_cast<std::size_t>(y) * width;
    const std::size_t row_begin = runs.size();
    std::size_t above = previous_begin;
    for (int x = 0; x < width;) {
      if (row[x] == 0) {
        ++x;
        continue;
      }
      const int begin = x;
      while (x < width && row[x] != 0) ++x;
      runs.push_back({y, begin, x});
      const std::size_t index = components.Add();
      // Runs above that touch this one, diagonally included.
      while (above < previous_end && runs[above].x_end < begin) ++above;
      for (std::size_t k = above; k < previous_end && runs[k].x_begin <= x; ++k) components.Join(k, index);
    }
    previous_begin = row_begin;
    previous_end = runs.size();
  }

  std::vector<Region> regions;
  std::vector<std::size_t> region_of(runs.size(), std::numeric_limits<std::size_t>::max());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const std::size_t root = components.Find(i);
    if (region_of[root] == std::numeric_limits<std::size_t>::max()) {
      region_of[root] = regions.size();
      regions.push_back({{}, runs[i].x_begin, runs[i].y, runs[i].x_end - 1, runs[i].y});
    }
    Region& region = regions[region_of[root]];
    region.runs.push_back(runs[i]);
    region.x_min = std::min(region.x_min, runs[i].x_begin);
    region.x_max = std::max(region.x_max, runs[i].x_end - 1);
    region.y_max = runs[i].y;
  }
  return regions;
}

std::vector<Point> ConvexHull(std::vector<Point> points) {
  std::sort(points.begin(), points.end(), [](Point a, Point b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
  points.erase(std::unique(points.begin(), points.end(), [](Point a, Point b) { return a.x == b.x && a.y == b.y; }),
               points.end());
  if (points.size() < 3) return points;
  // Andrew's monotone chain: the lower chain, then the upper.
  std::vector<Point> hull(2 * points.size());
  std::size_t k = 0;
  for (const Point p : points) {
    while (k >= 2 && Cross(hull[k - 2], hull[k - 1], p) <= 0) --k;
    hull[k++] = p;
  }
  for (std::size_t i = points.size() - 1, lower = k + 1; i-- > 0;) {
    while (k >= lower && Cross(hull[k - 2], hull[k - 1], points[i]) <= 0) --k;
    hull[k++] = points[i];
  }
  hull.resize(k - 1);  // the last point is the first again
  return hull;
}

std::vector<Point> RegionHull(const Region& region) {
  // The hull of a row's pixels is the hull of its runs' ends.
  std::vector<Point> ends;
  ends.reserve(2 * region.runs.size());
  for (const PixelRun& run : region.runs) {
    ends.push_back({static_cast<float>(run.x_begin), static_cast<float>(run.y)});
    if (run.x_end - 1 > run.x_begin) ends.push_back({static_cast<float>(run.x_end - 1), static_cast<float>(run.y)});
  }
  return ConvexHull(std::move(ends));
}

MinimumRectangle MinAreaRect(std::span<const Point> points) {
  const std::vector<Point> hull = ConvexHull(std::vector<Point>(points.begin(), points.end()));
  MinimumRectangle best;
  if (hull.empty()) return best;
  if (hull.size() == 1) {
    best.corners.fill(hull[0]);
    return best;
  }
  double best_area = std::numeric_limits<double>::infinity();
  // The smallest rectangle has a side along an edge of the hull.
  const std::size_t edges = hull.size() == 2 ? 1 : hull.size();
  for (std::size_t i = 0; i < edges; ++i) {
    const Point a = hull[i], b = hull[(i + 1) % hull.size()];
    const double length = std::hypot(static_cast<double>(b.x) - a.x, static_cast<double>(b.y) - a.y);
    if (length == 0) continue;
    const double ux = (b.x - a.x) / length, uy = (b.y - a.y) / length;
    double min_u = 0, max_u = 0, min_v = 0, max_v = 0;
    for (const Point p : hull) {
      const double dx = p.x - a.x, dy = p.y - a.y;
      const double u = dx * ux + dy * uy, v = -dx * uy + dy * ux;
      min_u = std::min(min_u, u), max_u = std::max(max_u, u);
      min_v = std::min(min_v, v), max_v = std::max(max_v, v);
    }
    const double area = (max_u - min_u) * (max_v - min_v);
    if (area >= best_area) continue;
    best_area = area;
    const auto at = [&](double u, double v) {
      return Point{static_cast<float>(a.x + u * ux - v * uy), static_cast<float>(a.y + u * uy + v * ux)};
    };
    best.corners = {at(min_u, min_v), at(max_u, min_v), at(max_u, max_v), at(min_u, max_v)};
    best.side_a = static_cast<float>(max_u - min_u);
    best.side_b = static_cast<float>(max_v - min_v);
  }
  return best;
}

float RegionMean(std::span<const float> map, int width, int height, const Region& region) {
  if (region.runs.empty() || map.size() != static_cast<std::size_t>(width) * height) return 0;
  // The region's bounding box with a free border, in which everything the
  // outside reaches through 4-connected unset pixels is outside; the rest
  // (the region and its holes) is what its outline surrounds.
  const int x0 = region.x_min - 1, y0 = region.y_min - 1;
  const int w = region.x_max - region.x_min + 3, h = region.y_max - region.y_min + 3;
  enum : std::uint8_t { kFree, kSet, kOutside };
  std::vector<std::uint8_t> cells(static_cast<std::size_t>(w) * h, kFree);
  for (const PixelRun& run : region.runs) {
    std::fill_n(cells.begin() + static_cast<std::ptrdiff_t>(run.y - y0) * w + (run.x_begin - x0),
                run.x_end - run.x_begin, kSet);
  }
  std::vector<std::size_t> stack = {0};
  cells[0] = kOutside;
  while (!stack.empty()) {
    const std::size_t cell = stack.back();
    stack.pop_back();
    const int x = static_cast<int>(cell % w), y = static_cast<int>(cell / w);
    const std::size_t neighbours[4] = {x > 0 ? cell - 1 : cell, x + 1 < w ? cell + 1 : cell,
                                       y > 0 ? cell - w : cell, y + 1 < h ? cell + w : cell};
    for (const std::size_t next : neighbours) {
      if (cells[next] == kFree) {
        cells[next] = kOutside;
        stack.push_back(next);
      }
    }
  }
  double sum = 0;
  std::size_t count = 0;
  for (int y = 1; y + 1 < h; ++y) {
    const float* row = map.data() + static_cast<std::size_t>(y + y0) * width + x0;
    const std::uint8_t* cell_row = cells.data() + static_cast<std::size_t>(y) * w;
    for (int x = 1; x + 1 < w; ++x) {
      if (cell_row[x] != kOutside) {
        sum += row[x];
        ++count;
      }
    }
  }
  return count == 0 ? 0.0f : static_cast<float>(sum / count);
}

std::vector<Point> OffsetConvexPolygon(std::span<const Point> polygon, double distance, double arc_tolerance) {
  const std::size_t n = polygon.size();
  if (n < 3 || !(distance > 0)) return {polygon.begin(), polygon.end()};
  double twice_area = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Point a = polygon[i], b = polygon[(i + 1) % n];
    twice_area += static_cast<double>(a.x) * b.y - static_cast<double>(b.x) * a.y;
  }
  // Outward is to the right of each edge when the points turn left (in
  // y-down coordinates as here, positive area), else to the left.
  const double side = twice_area > 0 ? -1 : 1;
  struct Normal {
    double x, y;
  };
  std::vector<Normal> normals(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Point a = polygon[i], b = polygon[(i + 1) % n];
    const double length = std::hypot(static_cast<double>(b.x) - a.x, static_cast<double>(b.y) - a.y);
    normals[i] = length == 0 ? Normal{0, 0} : Normal{side * (a.y - b.y) / length, side * (b.x - a.x) / length};
  }
  // The largest angle between two points of an arc whose chord strays no
  // further than the tolerance from the circle.
  const double step = 2 * std::acos(std::clamp(1 - arc_tolerance / distance, -1.0, 1.0));
  std::vector<Point> out;
  for (std::size_t i = 0; i < n; ++i) {
    const Normal in = normals[(i + n - 1) % n], next = normals[i];
    const Point p = polygon[i];
    const double from = std::atan2(in.y, in.x);
    double turn = std::atan2(next.y, next.x) - from;
    // A convex polygon's normals turn the same way as its points, by less
    // than half a circle at each corner.
    while (turn > std::numbers::pi) turn -= 2 * std::numbers::pi;
    while (turn < -std::numbers::pi) turn += 2 * std::numbers::pi;
    const int pieces = step > 0 ? std::max(1, static_cast<int>(std::ceil(std::abs(turn) / step))) : 1;
    for (int k = 0; k <= pieces; ++k) {
      const double angle = from + turn * k / pieces;
      out.push_back({static_cast<float>(p.x + distance * std::cos(angle)),
                     static_cast<float>(p.y + distance * std::sin(angle))});
    }
  }
  // Corners without a turn give the same point twice.
  out.erase(std::unique(out.begin(), out.end(),
                        [](Point a, Point b) { return std::abs(a.x - b.x) < 1e-6f && std::abs(a.y - b.y) < 1e-6f; }),
            out.end());
  return out;
}

}  // namespace ulvexocr::paddle
