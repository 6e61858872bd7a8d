// The engine's own image operations against the OpenCV calls they replace,
// on generated images.
#include "engine/paddle/rgb_transforms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <opencv2/imgproc.hpp>
#include <string>

#include "tests/support/rgb_mat.h"

namespace ulvexocr::paddle {
namespace {

// Noise over a gradient and a few hard edges, so that both smooth areas and
// sharp strokes are sampled; the same for every run.
cv::Mat Generated(int width, int height, std::uint64_t seed) {
  cv::Mat image(height, width, CV_8UC3);
  cv::RNG rng(seed);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      auto& p = image.at<cv::Vec3b>(y, x);
      if ((x / 5 + y / 3) % 4 == 0) p = cv::Vec3b(0, 0, 0);
      p[1] = static_cast<std::uint8_t>((p[1] + 255 * x / std::max(width, 1)) / 2);
    }
  }
  return image;
}

// The largest difference of any channel of any pixel; -1 when the sizes differ.
int MaxDifference(const cv::Mat& expected, const RgbImage& actual) {
  const cv::Mat got = MatOf(actual);
  if (got.size() != expected.size()) return -1;
  cv::Mat difference;
  cv::absdiff(expected, got, difference);
  double most = 0;
  cv::minMaxLoc(difference.reshape(1), nullptr, &most);
  return static_cast<int>(most);
}

std::string Named(int w, int h, int tw, int th) {
  return std::to_string(w) + "x" + std::to_string(h) + " -> " + std::to_string(tw) + "x" + std::to_string(th);
}

// Cubic resizing uses OpenCV's fixed-point taps and rounding, and matches
// it exactly: any tolerance would let a wrong tap or border through.
constexpr int kCubicTolerance = 0;
// Area resizing sums in float in OpenCV's order and matches it exactly,
// except where the factor is a whole number: OpenCV then averages in
// integers and rounds halves up where this rounds them to even, so a mean
// ending in .5 may be 1 apart.
constexpr int kAreaTolerance = 1;

TEST(ResizedTest, MatchesOpenCv) {
  const struct {
    int width, height, target_width, target_height;
    Resampling how;
  } cases[] = {
      // Enlarging, as lines to the recogniser's height and small images to the detector's side.
      {1, 1, 5, 3, Resampling::kCubic},
      {1, 7, 4, 48, Resampling::kCubic},
      {9, 1, 30, 4, Resampling::kCubic},
      {65, 11, 384, 64, Resampling::kCubic},
      {30, 24, 60, 48, Resampling::kCubic},
      {100, 30, 160, 48, Resampling::kCubic},
      // One side shrinks, the other grows: still cubic.
      {300, 20, 96, 64, Resampling::kCubic},
      {200, 60, 160, 48, Resampling::kCubic},
      // Same size.
      {17, 13, 17, 13, Resampling::kCubic},
      // Shrinking both sides: whole, fractional and very uneven factors.
      {64, 48, 32, 24, Resampling::kArea},
      {90, 60, 30, 20, Resampling::kArea},
      {101, 77, 64, 32, Resampling::kArea},
      {300, 200, 96, 64, Resampling::kArea},
      {1000, 700, 960, 672, Resampling::kArea},
      {500, 3, 37, 1, Resampling::kArea},
      {2, 2, 1, 1, Resampling::kArea},
      {7, 5, 1, 1, Resampling::kArea},
  };
  std::uint64_t seed = 1;
  for (const auto& c : cases) {
    const bool area = c.how == Resampling::kArea;
    SCOPED_TRACE(Named(c.width, c.height, c.target_width, c.target_height) + (area ? " area" : " cubic"));
    const cv::Mat source = Generated(c.width, c.height, seed++);
    cv::Mat expected;
    cv::resize(source, expected, cv::Size(c.target_width, c.target_height), 0, 0,
               area ? cv::INTER_AREA : cv::INTER_CUBIC);
    const int difference =
        MaxDifference(expected, Resized(RgbOf(source), c.target_width, c.target_height, c.how));
    EXPECT_GE(difference, 0) << "the size differs";
    EXPECT_LE(difference, area ? kAreaTolerance : kCubicTolerance);
  }
}

TEST(ResizedTest, EmptyImageOrTargetGivesEmpty) {
  EXPECT_TRUE(Resized(RgbImage(), 4, 4, Resampling::kCubic).empty());
  EXPECT_TRUE(Resized(RgbOf(Generated(4, 4, 1)), 0, 4, Resampling::kCubic).empty());
  EXPECT_TRUE(Resized(RgbOf(Generated(4, 4, 1)), 4, -1, Resampling::kArea).empty());
}

// Both solve the perspective matrix the same way, sample at the same 1/32
// pixel positions and weigh with the same fixed-point bicubic table: the
// crops are equal.
constexpr int kWarpTolerance = 0;

std::array<Point, 4> TurnedBox(float cx, float cy, float w, float h, float degrees) {
  const float a = degrees * std::numbers::pi_v<float> / 180, c = std::cos(a), s = std::sin(a);
  const float dx[4] = {-w / 2, w / 2, w / 2, -w / 2}, dy[4] = {-h / 2, -h / 2, h / 2, h / 2};
  std::array<Point, 4> corners;
  for (int k = 0; k < 4; ++k) corners[k] = {cx + dx[k] * c - dy[k] * s, cy + dx[k] * s + dy[k] * c};
  return corners;
}

TEST(WarpQuadTest, MatchesOpenCvsCubicWarpWithReplicatedBorder) {
  const struct {
    const char* name;
    int width, height;  // of the source
    std::array<Point, 4> corners;
    int target_width, target_height;
  } cases[] = {
      {"upright box", 120, 80, {Point{10, 10}, Point{90, 10}, Point{90, 40}, Point{10, 40}}, 80, 30},
      {"upright box enlarged",
       120,
       80,
       {Point{10.5f, 10}, Point{40, 10}, Point{40, 20}, Point{10.5f, 20}},
       88,
       30},
      {"turned 30°", 200, 200, TurnedBox(100, 100, 120, 30, 30), 120, 30},
      {"turned -12°", 200, 120, TurnedBox(90, 60, 150, 24, -12), 150, 24},
      {"skewed by perspective",
       160,
       100,
       {Point{20, 15}, Point{140, 5}, Point{150, 90}, Point{10, 70}},
       135,
       70},
      {"reaching past every edge",
       60,
       40,
       {Point{-10, -8}, Point{75, -3}, Point{70, 50}, Point{-5, 45}},
       85,
       52},
      {"touching the border", 50, 30, {Point{0, 0}, Point{49, 0}, Point{49, 29}, Point{0, 29}}, 49, 29},
      {"one pixel tall", 40, 20, {Point{5, 10}, Point{35, 10}, Point{35, 11}, Point{5, 11}}, 30, 1},
      {"one pixel wide", 40, 20, {Point{5, 2}, Point{6, 2}, Point{6, 18}, Point{5, 18}}, 1, 16},
      {"a one-pixel image", 1, 1, {Point{0, 0}, Point{1, 0}, Point{1, 1}, Point{0, 1}}, 3, 2},
  };
  std::uint64_t seed = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Mat source = Generated(c.width, c.height, seed++);
    std::array<cv::Point2f, 4> from,
        to = {cv::Point2f(0, 0), cv::Point2f(c.target_width, 0), cv::Point2f(c.target_width, c.target_height),
              cv::Point2f(0, c.target_height)};
    for (int k = 0; k < 4; ++k) from[k] = cv::Point2f(c.corners[k].x, c.corners[k].y);
    cv::Mat expected;
    cv::warpPerspective(source, expected, cv::getPerspectiveTransform(from.data(), to.data()),
                        cv::Size(c.target_width, c.target_height), cv::INTER_CUBIC, cv::BORDER_REPLICATE);
    const int difference =
        MaxDifference(expected, WarpQuad(RgbOf(source), c.corners, c.target_width, c.target_height));
    EXPECT_GE(difference, 0) << "the size differs";
    EXPECT_LE(difference, kWarpTolerance);
  }
}

TEST(WarpQuadTest, NothingToWarpGivesEmpty) {
  const RgbImage image = RgbOf(Generated(20, 20, 7));
  const std::array<Point, 4> box = {Point{2, 2}, Point{12, 2}, Point{12, 8}, Point{2, 8}};
  EXPECT_TRUE(WarpQuad(RgbImage(), box, 10, 6).empty());
  EXPECT_TRUE(WarpQuad(image, box, 0, 6).empty());
  // All four corners on one point span no area.
  EXPECT_TRUE(WarpQuad(image, {Point{3, 3}, Point{3, 3}, Point{3, 3}, Point{3, 3}}, 10, 6).empty());
}

TEST(RotatedTest, EqualsOpenCvExactly) {
  const struct {
    Rotation how;
    int code;
  } turns[] = {{Rotation::kClockwise, cv::ROTATE_90_CLOCKWISE},
               {Rotation::kHalf, cv::ROTATE_180},
               {Rotation::kCounterClockwise, cv::ROTATE_90_COUNTERCLOCKWISE}};
  const cv::Size sizes[] = {{1, 1}, {1, 5}, {6, 1}, {7, 3}, {64, 48}};
  std::uint64_t seed = 200;
  for (const cv::Size size : sizes) {
    const cv::Mat source = Generated(size.width, size.height, seed++);
    for (const auto& turn : turns) {
      SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + " code " +
                   std::to_string(turn.code));
      cv::Mat expected;
      cv::rotate(source, expected, turn.code);
      EXPECT_EQ(MaxDifference(expected, Rotated(RgbOf(source), turn.how)), 0);
    }
  }
  EXPECT_TRUE(Rotated(RgbImage(), Rotation::kHalf).empty());
}

TEST(GrayLevelsTest, EqualsOpenCvsConversionForEveryChannelValue) {
  // Every value in every channel, against two others that vary.
  cv::Mat source(3 * 256, 256, CV_8UC3);
  cv::RNG rng(3);
  rng.fill(source, cv::RNG::UNIFORM, 0, 256);
  for (int y = 0; y < source.rows; ++y) {
    for (int x = 0; x < 256; ++x) source.at<cv::Vec3b>(y, x)[y / 256] = static_cast<std::uint8_t>(x);
  }
  cv::Mat expected;
  cv::cvtColor(source, expected, cv::COLOR_RGB2GRAY);
  const std::vector<std::uint8_t> gray = GrayLevels(RgbOf(source));
  ASSERT_EQ(gray.size(), expected.total());
  int mismatches = 0;
  for (int y = 0; y < expected.rows; ++y) {
    for (int x = 0; x < expected.cols; ++x) {
      mismatches += gray[static_cast<std::size_t>(y) * expected.cols + x] != expected.at<std::uint8_t>(y, x);
    }
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_TRUE(GrayLevels(RgbImage()).empty());
}

TEST(OtsuThresholdTest, EqualsOpenCvsThreshold) {
  const struct {
    const char* name;
    cv::Mat gray;
  } cases[] = {
      {"noise",
       [] {
         cv::Mat m(40, 50, CV_8UC1);
         cv::RNG(4).fill(m, cv::RNG::UNIFORM, 0, 256);
         return m;
       }()},
      {"dark strokes on light paper",
       [] {
         cv::Mat m(60, 20, CV_8UC1, cv::Scalar(230));
         m(cv::Rect(3, 5, 14, 10)).setTo(30);
         m(cv::Rect(3, 30, 14, 12)).setTo(45);
         return m;
       }()},
      {"two close levels",
       [] {
         cv::Mat m(10, 10, CV_8UC1, cv::Scalar(100));
         m(cv::Rect(0, 0, 10, 3)).setTo(101);
         return m;
       }()},
      {"one level", cv::Mat(8, 8, CV_8UC1, cv::Scalar(77))},
      {"a single pixel", cv::Mat(1, 1, CV_8UC1, cv::Scalar(5))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat ignored;
    const double expected = cv::threshold(c.gray, ignored, 0, 255, cv::THRESH_BINARY_INV | cv::THRESH_OTSU);
    const std::span<const std::uint8_t> levels(c.gray.ptr<std::uint8_t>(), c.gray.total());
    EXPECT_EQ(OtsuThreshold(levels), static_cast<int>(expected));
  }
  EXPECT_EQ(OtsuThreshold({}), 0);
}

}  // namespace
}  // namespace ulvexocr::paddle
