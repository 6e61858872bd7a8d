#include "engine/paddle/text_detector.h"

#include <array>
#include <cstdint>

#include "engine/paddle/line_images.h"

namespace ulvexocr::paddle {
namespace {

// The map is 1 × 1 × height × width, as large as the input.
std::expected<std::span<const float>, std::string> ProbabilityMap(const OutputTensor& output, int width,
                                                                  int height) {
  const auto shape = output.shape();
  if (shape.size() != 4 || shape[0] != 1 || shape[1] != 1 || shape[2] != height || shape[3] != width) {
    return std::unexpected(std::string("its output is no probability map of the input's size"));
  }
  return output.values();
}

}  // namespace

std::expected<TextDetector, std::string> TextDetector::Load(std::shared_ptr<const OnnxRuntime> runtime,
                                                            const std::filesystem::path& model, int max_side,
                                                            DetectionSettings settings) {
  constexpr int kSide = 32;
  const std::array<std::int64_t, 4> shape{1, 3, kSide, kSide};
  // Each page size would leave its planned block in the arena: with them, the
  // service's peak grew from 449 to 678 MiB on a second pass over the speed
  // benchmark's images, for no time measurably saved (docs/benchmarks.md).
  auto loaded = LoadModel(std::move(runtime), model, shape, "text detector",
                          [](const OutputTensor& output) {
                            auto map = ProbabilityMap(output, kSide, kSide);
                            return map ? std::string() : map.error();
                          },
                          {.memory_pattern = false});
  if (!loaded) return std::unexpected(loaded.error());
  return TextDetector(std::move(loaded->session), max_side, settings);
}

std::expected<std::vector<TextBox>, std::string> TextDetector::Detect(const RgbImage& rgb) const {
  const DetectorInput input = MakeDetectorInput(rgb, max_side_);
  if (input.width == 0) return std::vector<TextBox>{};
  const std::array<std::int64_t, 4> shape{1, 3, input.height, input.width};
  auto output = session_.Run(input.tensor, shape);
  if (!output) return std::unexpected(output.error());
  auto map = ProbabilityMap(*output, input.width, input.height);
  if (!map) return std::unexpected("the text detector: " + map.error());
  std::vector<TextBox> boxes = FindTextBoxes(*map, input.width, input.height, settings_);
  ScaleBoxes(boxes, input.scale_x, input.scale_y, rgb.width, rgb.height);
  return boxes;
}

}  // namespace ulvexocr::paddle
