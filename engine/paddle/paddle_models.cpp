#include "engine/paddle/paddle_models.h"

#include <utility>

namespace ulvexocr::paddle {

std::expected<std::shared_ptr<const PaddleModels>, std::string> PaddleModels::Load(
    const PaddleFiles& files, const PaddleSettings& settings) {
  auto runtime = OnnxRuntime::Load(files.runtime, settings.threads);
  if (!runtime) return std::unexpected(runtime.error().message());
  auto detector = TextDetector::Load(*runtime, files.detector, settings.max_side);
  if (!detector) return std::unexpected(detector.error());
  auto classifier = DirectionClassifier::Load(*runtime, files.classifier);
  if (!classifier) return std::unexpected(classifier.error());
  auto recognizer = TextRecognizer::Load(*runtime, files.recognizer, files.keys, settings.spacing);
  if (!recognizer) return std::unexpected(recognizer.error());
  return std::shared_ptr<const PaddleModels>(new PaddleModels(
      std::move(*detector), std::move(*classifier), std::move(*recognizer), settings, (*runtime)->version()));
}

}  // namespace ulvexocr::paddle
