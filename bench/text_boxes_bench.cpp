// Boxes from a detector's map: FindTextBoxes (our own geometry) beside the
// same steps done with OpenCV and Clipper, as the engine did them before, on
// maps like the detector's for a page of text (960 × 960, lines of words,
// some tilted). Both give the same boxes (tests/geometry_test.cpp); this
// compares their time.
//   build/bin/text_boxes_bench
#include <benchmark/benchmark.h>

#include <clipper.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "engine/paddle/text_boxes.h"

namespace {

using ulvexocr::paddle::DetectionSettings;
using ulvexocr::paddle::FindTextBoxes;

constexpr int kSide = 960;

// Words on lines down the page, each a bar of high probability with a soft
// edge, every fifth line tilted, over faint noise.
cv::Mat PageMap(int lines) {
  std::mt19937 random(5);
  std::uniform_real_distribution<float> noise(0.0f, 0.1f);
  cv::Mat map(kSide, kSide, CV_32FC1);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) map.at<float>(y, x) = noise(random);
  }
  std::uniform_int_distribution<int> word(30, 140), gap(8, 30);
  const int step = kSide / (lines + 1);
  for (int line = 0; line < lines; ++line) {
    const float tilt = line % 5 == 4 ? 3.0f : 0.0f;
    for (int x = 20; x < kSide - 160;) {
      const int w = word(random);
      const cv::RotatedRect bar(cv::Point2f(x + w / 2.0f, step * (line + 1.0f)), cv::Size2f(w, step * 0.35f), tilt);
      cv::Point2f corners[4];
      bar.points(corners);
      std::vector<cv::Point> polygon(corners, corners + 4);
      cv::fillPoly(map, std::vector{polygon}, cv::Scalar(0.95));
      x += w + gap(random);
    }
  }
  cv::GaussianBlur(map, map, cv::Size(3, 3), 0);
  return map;
}

// The former steps: OpenCV's contours, rectangles and masked means, Clipper's
// offset, for the comparison only.
std::size_t OpenCvBoxes(const cv::Mat& map, const DetectionSettings& settings) {
  cv::Mat bitmap = map > settings.threshold;
  cv::dilate(bitmap, bitmap, cv::Mat::ones(2, 2, CV_8UC1));
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(bitmap, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
  std::size_t boxes = 0;
  for (const auto& contour : contours) {
    const cv::RotatedRect core = cv::minAreaRect(contour);
    if (std::min(core.size.width, core.size.height) < settings.min_side) continue;
    const cv::Rect bounds = cv::boundingRect(contour) & cv::Rect(0, 0, map.cols, map.rows);
    cv::Mat mask = cv::Mat::zeros(bounds.size(), CV_8UC1);
    std::vector<cv::Point> shifted;
    for (const cv::Point p : contour) shifted.push_back(p - bounds.tl());
    cv::fillPoly(mask, std::vector{shifted}, cv::Scalar(1));
    if (cv::mean(map(bounds), mask)[0] < settings.box_threshold) continue;
    cv::Point2f corners[4];
    core.points(corners);
    const double area = core.size.area(), perimeter = 2.0 * (core.size.width + core.size.height);
    ClipperLib::Path path;
    for (const cv::Point2f p : corners) path.emplace_back(std::llround(p.x * 1024), std::llround(p.y * 1024));
    ClipperLib::ClipperOffset offset(2.0, 0.02 * 1024);
    offset.AddPath(path, ClipperLib::jtRound, ClipperLib::etClosedPolygon);
    ClipperLib::Paths solution;
    offset.Execute(solution, area * settings.unclip_ratio / perimeter * 1024);
    if (solution.empty()) continue;
    std::vector<cv::Point2f> grown;
    for (const auto& p : solution[0]) grown.emplace_back(p.X / 1024.0f, p.Y / 1024.0f);
    const cv::RotatedRect box = cv::minAreaRect(grown);
    if (std::min(box.size.width, box.size.height) >= settings.min_side + 2) ++boxes;
  }
  return boxes;
}

void BM_FindTextBoxes(benchmark::State& state) {
  const cv::Mat map = PageMap(static_cast<int>(state.range(0)));
  const std::span<const float> values(map.ptr<float>(), static_cast<std::size_t>(kSide) * kSide);
  std::size_t boxes = 0;
  for (auto _ : state) {
    boxes = FindTextBoxes(values, kSide, kSide, {}).size();
    benchmark::DoNotOptimize(boxes);
  }
  state.counters["boxes"] = static_cast<double>(boxes);
}

void BM_OpenCvAndClipper(benchmark::State& state) {
  const cv::Mat map = PageMap(static_cast<int>(state.range(0)));
  std::size_t boxes = 0;
  for (auto _ : state) {
    boxes = OpenCvBoxes(map, {});
    benchmark::DoNotOptimize(boxes);
  }
  state.counters["boxes"] = static_cast<double>(boxes);
}

BENCHMARK(BM_FindTextBoxes)->Arg(10)->Arg(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCvAndClipper)->Arg(10)->Arg(40)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
