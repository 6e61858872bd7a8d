// The engine's own image operations (engine/paddle/rgb_transforms.*) beside
// the OpenCV calls they replace, on the sizes the engine meets: a scanned
// page shrunk to the detector's input, a line enlarged to the recogniser's
// height, a tilted line cut out of a page, a page turned. Both give the
// same pixels (tests/rgb_transforms_test.cpp); this compares their time.
//   build/bin/rgb_transforms_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include "engine/paddle/rgb_transforms.h"
#include "tests/support/rgb_mat.h"

namespace {

using namespace ulvexocr;
using namespace ulvexocr::paddle;

cv::Mat Noise(int width, int height) {
  cv::Mat image(height, width, CV_8UC3);
  cv::RNG(9).fill(image, cv::RNG::UNIFORM, 0, 256);
  return image;
}

// A 300 dpi A4 page to the detector's 1600 side; a 30-pixel line of 400 to
// height 48.
const struct {
  int width, height, target_width, target_height;
} kPageToDetector = {2480, 3508, 1120, 1600}, kLineToRecognizer = {400, 30, 640, 48};

void BM_AreaOurs(benchmark::State& state) {
  const RgbImage page = RgbOf(Noise(kPageToDetector.width, kPageToDetector.height));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        Resized(page, kPageToDetector.target_width, kPageToDetector.target_height, Resampling::kArea));
  }
}
void BM_AreaOpenCv(benchmark::State& state) {
  const cv::Mat page = Noise(kPageToDetector.width, kPageToDetector.height);
  cv::Mat out;
  for (auto _ : state) {
    cv::resize(page, out, cv::Size(kPageToDetector.target_width, kPageToDetector.target_height), 0, 0,
               cv::INTER_AREA);
    benchmark::DoNotOptimize(out.data);
  }
}
void BM_CubicOurs(benchmark::State& state) {
  const RgbImage line = RgbOf(Noise(kLineToRecognizer.width, kLineToRecognizer.height));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        Resized(line, kLineToRecognizer.target_width, kLineToRecognizer.target_height, Resampling::kCubic));
  }
}
void BM_CubicOpenCv(benchmark::State& state) {
  const cv::Mat line = Noise(kLineToRecognizer.width, kLineToRecognizer.height);
  cv::Mat out;
  for (auto _ : state) {
    cv::resize(line, out, cv::Size(kLineToRecognizer.target_width, kLineToRecognizer.target_height), 0, 0,
               cv::INTER_CUBIC);
    benchmark::DoNotOptimize(out.data);
  }
}

// A line of 600 x 40 tilted by about 3°.
const std::array<Point, 4> kTilted = {Point{100, 200}, Point{699, 231}, Point{697, 271}, Point{98, 240}};
void BM_CropOurs(benchmark::State& state) {
  const RgbImage page = RgbOf(Noise(1000, 1000));
  for (auto _ : state) benchmark::DoNotOptimize(WarpQuad(page, kTilted, 600, 40));
}
void BM_CropOpenCv(benchmark::State& state) {
  const cv::Mat page = Noise(1000, 1000);
  std::array<cv::Point2f, 4> from,
      to = {cv::Point2f(0, 0), cv::Point2f(600, 0), cv::Point2f(600, 40), cv::Point2f(0, 40)};
  for (int k = 0; k < 4; ++k) from[k] = cv::Point2f(kTilted[k].x, kTilted[k].y);
  cv::Mat out;
  for (auto _ : state) {
    cv::warpPerspective(page, out, cv::getPerspectiveTransform(from.data(), to.data()), cv::Size(600, 40),
                        cv::INTER_CUBIC, cv::BORDER_REPLICATE);
    benchmark::DoNotOptimize(out.data);
  }
}

void BM_TurnOurs(benchmark::State& state) {
  const RgbImage page = RgbOf(Noise(1240, 1754));
  for (auto _ : state) benchmark::DoNotOptimize(Rotated(page, Rotation::kClockwise));
}
void BM_TurnOpenCv(benchmark::State& state) {
  const cv::Mat page = Noise(1240, 1754);
  cv::Mat out;
  for (auto _ : state) {
    cv::rotate(page, out, cv::ROTATE_90_CLOCKWISE);
    benchmark::DoNotOptimize(out.data);
  }
}

BENCHMARK(BM_AreaOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AreaOpenCv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CubicOurs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CubicOpenCv)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CropOurs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CropOpenCv)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TurnOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TurnOpenCv)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
