/*
 * Loads the runtime, then the detector, the classifier and the recogniser, in that order, and
 * stops at the first failure. A runtime failure is returned as OnnxRuntime::Load gave it. A model
 * failure goes through ModelFailure, which calls it kModelMissing or kModelUnusable depending on
 * whether its files exist. On success the models are handed out through a shared_ptr to const.
 */
#include "engine/paddle/paddle_models.h"

#include <filesystem>
#include <initializer_list>
#include <utility>

namespace ulvexocr::paddle {

namespace {

// A model that would not load: missing, or there and unusable. The
// recogniser's failure may be its key file's.
std::unexpected<OnnxFailure> ModelFailure(std::initializer_list<std::filesystem::path> files, std::string why) {
  // The first file in the list that does not exist is named as missing. If the recogniser exists
  // but its key file does not, the failure is kModelMissing naming the key file.
  for (const std::filesystem::path& file : files) {
    std::error_code error;
    if (!std::filesystem::exists(file, error))
      return std::unexpected(OnnxFailure{OnnxFailureKind::kModelMissing, file, std::move(why)});
  }
  // `files` must not be empty, since its first entry is dereferenced; when every file exists, the
  // first one is blamed as unusable.
  return std::unexpected(OnnxFailure{OnnxFailureKind::kModelUnusable, *files.begin(), std::move(why)});
}

}  // namespace

std::expected<std::shared_ptr<const PaddleModels>, OnnxFailure> PaddleModels::Load(const PaddleFiles& files,
                                                                                   const PaddleSettings& settings) {
  auto runtime = OnnxRuntime::Load(files.runtime, settings.threads);
  if (!runtime) return std::unexpected(runtime.error());
  // Each model is loaded through the runtime loaded just before it, and is given only the settings
  // it uses.
  auto detector = TextDetector::Load(*runtime, files.detector, settings.max_side);
  if (!detector) return ModelFailure({files.detector}, detector.error());
  auto classifier = DirectionClassifier::Load(*runtime, files.classifier);
  if (!classifier) return ModelFailure({files.classifier}, classifier.error());
  auto recognizer = TextRecognizer::Load(*runtime, files.recognizer, files.keys, settings.spacing);
  if (!recognizer) return ModelFailure({files.recognizer, files.keys}, recognizer.error());
  // The constructor is private, so the object is made with new here; make_shared could not reach
  // the constructor.
  return std::shared_ptr<const PaddleModels>(new PaddleModels(
      std::move(*detector), std::move(*classifier), std::move(*recognizer), settings, (*runtime)->version()));
}

}  // namespace ulvexocr::paddle
