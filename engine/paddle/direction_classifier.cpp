/*
 * Tells whether cropped text lines are turned by 180° using an ONNX model. Load sets up a session
 * for one line of 3 × kLineHeight × kClassifierWidth and has LoadModel check that the output is 1
 * × 2. UpsideDown then runs the lines through MakeClassifierInput in batches and reads each line's
 * pair of probabilities.
 */
#include "engine/paddle/direction_classifier.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "engine/paddle/line_images.h"

namespace ulvexocr::paddle {
namespace {

// The 180° probability must beat 0° and also reach this value: a line at 0.85 against 0.15 counts
// as upright.
constexpr float kUpsideDownCertainty = 0.9f;

// The output is count × 2: the probabilities of 0° and of 180°.
bool HasClassifierShape(const OutputTensor& output, std::size_t count) {
  const auto shape = output.shape();
  return shape.size() == 2 && shape[0] == static_cast<std::int64_t>(count) && shape[1] == 2;
}

}  // namespace

std::expected<DirectionClassifier, std::string> DirectionClassifier::Load(
    std::shared_ptr<const OnnxRuntime> runtime, const std::filesystem::path& model) {
  const std::array<std::int64_t, 4> shape{1, 3, kLineHeight, kClassifierWidth};
  auto loaded =
      LoadModel(std::move(runtime), model, shape, "direction classifier", [](const OutputTensor& output) {
        return HasClassifierShape(output, 1) ? std::string() : std::string("its output is not 1 × 2");
      });
  if (!loaded) return std::unexpected(loaded.error());
  return DirectionClassifier(std::move(loaded->session));
}

std::expected<std::vector<bool>, std::string> DirectionClassifier::UpsideDown(
    std::span<const RgbImage> lines) const {
  std::vector<bool> upside_down;
  upside_down.reserve(lines.size());
  for (std::size_t start = 0; start < lines.size(); start += kBatch) {
    // The last batch may be shorter: 40 lines run as 16, 16 and 8.
    const auto batch = lines.subspan(start, std::min(kBatch, lines.size() - start));
    const std::vector<float> input = MakeClassifierInput(batch);
    const std::array<std::int64_t, 4> shape{static_cast<std::int64_t>(batch.size()), 3, kLineHeight,
                                            kClassifierWidth};
    auto output = session_.Run(input, shape);
    if (!output) return std::unexpected(output.error());
    // The shape is checked before the values are read, so that the indexing below stays within the
    // output.
    if (!HasClassifierShape(*output, batch.size())) {
      return std::unexpected(std::string("the direction classifier gave an output of the wrong shape"));
    }
    const auto values = output->values();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      // The values are row-major, so line i's 0° probability is at 2i and its 180° probability at
      // 2i + 1.
      upside_down.push_back(values[2 * i + 1] > values[2 * i] && values[2 * i + 1] >= kUpsideDownCertainty);
    }
  }
  return upside_down;
}

}  // namespace ulvexocr::paddle
