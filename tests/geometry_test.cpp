// The detector's own geometry held against OpenCV (regions, minimum-area
// rectangles, means over contours) and Clipper (round offsets) on many
// generated maps: rotated bars, ellipses, touching and nested shapes, rings,
// specks, shapes cut by the map's edge.
#include "engine/paddle/geometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clipper.hpp>
#include <cmath>
#include <numbers>
#include <opencv2/imgproc.hpp>
#include <cstring>
#include <random>
#include <vector>

namespace ulvexocr::paddle {
namespace {

struct Map {
  int width, height;
  cv::Mat mask;         // CV_8UC1, 0 or 1
  cv::Mat probability;  // CV_32FC1
};

// A map of `shapes` random shapes, seeded, so that a failure can be rerun.
Map GeneratedMap(unsigned seed) {
  std::mt19937 random(seed);
  const auto uniform = [&](double low, double high) { return std::uniform_real_distribution(low, high)(random); };
  const int width = static_cast<int>(uniform(40, 320)), height = static_cast<int>(uniform(30, 240));
  Map map{width, height, cv::Mat::zeros(height, width, CV_8UC1), cv::Mat(height, width, CV_32FC1)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) map.probability.at<float>(y, x) = static_cast<float>(uniform(0, 1));
  }
  const int shapes = static_cast<int>(uniform(1, 12));
  for (int i = 0; i < shapes; ++i) {
    // Centres may lie outside, so that shapes are cut by the edge.
    const cv::Point2f centre(static_cast<float>(uniform(-10, width + 10)), static_cast<float>(uniform(-10, height + 10)));
    const cv::Size2f size(static_cast<float>(uniform(1, width / 1.5)), static_cast<float>(uniform(1, 30)));
    const float angle = static_cast<float>(uniform(-90, 90));
    switch (static_cast<int>(uniform(0, 4))) {
      case 0: {  // a rotated bar, as a line of text
        cv::Point2f corners[4];
        cv::RotatedRect(centre, size, angle).points(corners);
        std::vector<cv::Point> polygon(corners, corners + 4);
        cv::fillPoly(map.mask, std::vector{polygon}, cv::Scalar(1));
        break;
      }
      case 1:
        cv::ellipse(map.mask, cv::RotatedRect(centre, size, angle), cv::Scalar(1), cv::FILLED);
        break;
      case 2:  // a ring: a region with a hole
        cv::ellipse(map.mask, cv::RotatedRect(centre, size + cv::Size2f(8, 8), angle), cv::Scalar(1), 3);
        break;
      default:  // a speck
        map.mask.at<std::uint8_t>(std::clamp(static_cast<int>(centre.y), 0, height - 1),
                                  std::clamp(static_cast<int>(centre.x), 0, width - 1)) = 1;
        break;
    }
  }
  return map;
}

std::vector<std::uint8_t> MaskBytes(const Map& map) {
  return std::vector<std::uint8_t>(map.mask.begin<std::uint8_t>(), map.mask.end<std::uint8_t>());
}

double Area(const std::array<Point, 4>& c) {
  double twice = 0;
  for (int i = 0; i < 4; ++i) twice += static_cast<double>(c[i].x) * c[(i + 1) % 4].y - static_cast<double>(c[(i + 1) % 4].x) * c[i].y;
  return std::abs(twice) / 2;
}

// Every outer contour of OpenCV is one of our regions, with the same
// bounding box; its minimum-area rectangle has the same area and sides, and
// the mean over its filled outline is the same.
TEST(GeometryTest, RegionsRectanglesAndMeansAgreeWithOpenCv) {
  int compared = 0;
  for (unsigned seed = 1; seed <= 300; ++seed) {
    const Map map = GeneratedMap(seed);
    const std::vector<std::uint8_t> mask = MaskBytes(map);
    const std::vector<Region> regions = FindRegions(mask, map.width, map.height);
    // Outer boundaries, also of components inside another's hole; not the holes.
    std::vector<std::vector<cv::Point>> all;
    std::vector<cv::Vec4i> hierarchy;
    cv::findContours(map.mask.clone(), all, hierarchy, cv::RETR_CCOMP, cv::CHAIN_APPROX_SIMPLE);
    std::vector<std::vector<cv::Point>> contours;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (hierarchy[i][3] < 0) contours.push_back(all[i]);
    }
    ASSERT_EQ(regions.size(), contours.size()) << "seed " << seed;
    const std::span<const float> probability(map.probability.ptr<float>(), mask.size());
    for (const auto& contour : contours) {
      const cv::Rect bounds = cv::boundingRect(contour);
      const auto region = std::find_if(regions.begin(), regions.end(), [&](const Region& r) {
        return r.x_min == bounds.x && r.y_min == bounds.y && r.x_max == bounds.x + bounds.width - 1 &&
               r.y_max == bounds.y + bounds.height - 1;
      });
      ASSERT_NE(region, regions.end()) << "seed " << seed << ": no region at " << bounds;

      const cv::RotatedRect expected = cv::minAreaRect(contour);
      const MinimumRectangle got = MinAreaRect(RegionHull(*region));
      const float expected_short = std::min(expected.size.width, expected.size.height);
      const float expected_long = std::max(expected.size.width, expected.size.height);
      EXPECT_NEAR(std::min(got.side_a, got.side_b), expected_short, 1e-3 + expected_short * 1e-4) << "seed " << seed;
      EXPECT_NEAR(std::max(got.side_a, got.side_b), expected_long, 1e-3 + expected_long * 1e-4) << "seed " << seed;
      EXPECT_NEAR(Area(got.corners), expected.size.area(), 1e-2 + expected.size.area() * 1e-4) << "seed " << seed;

      cv::Mat filled = cv::Mat::zeros(map.height, map.width, CV_8UC1);
      cv::fillPoly(filled, std::vector{contour}, cv::Scalar(1));
      const double mean = cv::mean(map.probability, filled)[0];
      EXPECT_NEAR(RegionMean(probability, map.width, map.height, *region), mean, 1e-5) << "seed " << seed;
      ++compared;
    }
  }
  EXPECT_GT(compared, 1000);
}

// Regions as a table: what touches diagonally is one region, what only
// comes near is two.
TEST(GeometryTest, RegionsAreEightConnected) {
  const struct {
    const char* name;
    std::vector<const char*> rows;
    std::size_t regions;
  } cases[] = {
      {"diagonal staircase", {"#...", ".#..", "..#.", "...#"}, 1},
      {"anti-diagonal", {"...#", "..#.", ".#..", "#..."}, 1},
      {"gap of one", {"#.#", "#.#"}, 2},
      {"U joined at the bottom", {"#.#", "#.#", "###"}, 1},
      {"two rows apart", {"###", "...", "###"}, 2},
      {"empty", {"...", "..."}, 0},
      {"full", {"##", "##"}, 1},
  };
  for (const auto& c : cases) {
    const int width = static_cast<int>(std::strlen(c.rows[0])), height = static_cast<int>(c.rows.size());
    std::vector<std::uint8_t> mask;
    for (const char* row : c.rows) {
      for (int x = 0; x < width; ++x) mask.push_back(row[x] == '#');
    }
    EXPECT_EQ(FindRegions(mask, width, height).size(), c.regions) << c.name;
  }
  EXPECT_TRUE(FindRegions(std::vector<std::uint8_t>(5, 1), 2, 2).empty()) << "a misfit mask";
}

// Pushed outwards, a rectangle at any angle is Clipper's round offset:
// the same extents, and the same area within the arcs' tolerance.
TEST(GeometryTest, OffsetAgreesWithClipper) {
  std::mt19937 random(7);
  const auto uniform = [&](double low, double high) { return std::uniform_real_distribution(low, high)(random); };
  for (int i = 0; i < 500; ++i) {
    const double w = uniform(1, 400), h = uniform(1, 60), angle = uniform(-std::numbers::pi, std::numbers::pi);
    const double distance = uniform(0.2, 40);
    const Point centre{static_cast<float>(uniform(-100, 1000)), static_cast<float>(uniform(-100, 1000))};
    std::vector<Point> rectangle;
    for (const auto& [u, v] : {std::pair{-1, -1}, {1, -1}, {1, 1}, {-1, 1}}) {
      const double x = u * w / 2, y = v * h / 2;
      rectangle.push_back({static_cast<float>(centre.x + x * std::cos(angle) - y * std::sin(angle)),
                           static_cast<float>(centre.y + x * std::sin(angle) + y * std::cos(angle))});
    }
    const std::vector<Point> ours = OffsetConvexPolygon(rectangle, distance, 0.02);

    constexpr double kScale = 1024;
    ClipperLib::Path path;
    for (const Point p : rectangle) path.emplace_back(std::llround(p.x * kScale), std::llround(p.y * kScale));
    ClipperLib::ClipperOffset offset(2.0, 0.02 * kScale);
    offset.AddPath(path, ClipperLib::jtRound, ClipperLib::etClosedPolygon);
    ClipperLib::Paths solution;
    offset.Execute(solution, distance * kScale);
    ASSERT_EQ(solution.size(), 1u);
    std::vector<Point> theirs;
    for (const auto& p : solution[0]) theirs.push_back({static_cast<float>(p.X / kScale), static_cast<float>(p.Y / kScale)});

    const MinimumRectangle a = MinAreaRect(ours), b = MinAreaRect(theirs);
    EXPECT_NEAR(std::min(a.side_a, a.side_b), std::min(b.side_a, b.side_b), 0.01) << i;
    EXPECT_NEAR(std::max(a.side_a, a.side_b), std::max(b.side_a, b.side_b), 0.01) << i;
    const auto area = [](const std::vector<Point>& polygon) {
      double twice = 0;
      for (std::size_t k = 0; k < polygon.size(); ++k) {
        const Point p = polygon[k], q = polygon[(k + 1) % polygon.size()];
        twice += static_cast<double>(p.x) * q.y - static_cast<double>(q.x) * p.y;
      }
      return std::abs(twice) / 2;
    };
    const double exact = w * h + 2 * distance * (w + h) + std::numbers::pi * distance * distance;
    EXPECT_NEAR(area(ours), exact, exact * 0.002) << i;
    EXPECT_NEAR(area(ours), area(theirs), exact * 0.002) << i;
  }
}

TEST(GeometryTest, DegenerateInputs) {
  EXPECT_TRUE(ConvexHull({}).empty());
  EXPECT_EQ(ConvexHull({{1, 1}, {1, 1}}).size(), 1u);
  // Collinear points: the two ends, as a segment.
  EXPECT_EQ(ConvexHull({{0, 0}, {1, 1}, {2, 2}, {3, 3}}).size(), 2u);
  const MinimumRectangle segment = MinAreaRect(std::vector<Point>{{0, 0}, {3, 4}});
  EXPECT_FLOAT_EQ(std::max(segment.side_a, segment.side_b), 5);
  EXPECT_NEAR(std::min(segment.side_a, segment.side_b), 0, 1e-6);
  const MinimumRectangle point = MinAreaRect(std::vector<Point>{{2, 3}});
  EXPECT_EQ(point.side_a, 0);
  EXPECT_EQ(point.corners[2].x, 2);
}

}  // namespace
}  // namespace ulvexocr::paddle
