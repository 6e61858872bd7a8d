#pragma once

// The PP-OCR engine's settings and loaded models, on every system (its files
// in paddle_files.h).

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/paddle/ctc.h"
#include "engine/paddle/direction_classifier.h"
#include "engine/paddle/onnxruntime.h"
#include "engine/paddle/paddle_files.h"
#include "engine/paddle/text_detector.h"
#include "engine/paddle/text_recognizer.h"

namespace ulvexocr::paddle {

struct PaddleSettings {
  int threads = 0;                 // threads the model runs share (one pool), 0: one per core
  int max_side = 1600;             // longest side of the detector's input (see docs/benchmarks.md)
  bool classify_direction = true;  // read lines the classifier finds upside down both ways
  bool find_page_turn = true;      // turn a page lying sideways or upside down before reading (FindPageTurn)
  float min_confidence = 0.5f;     // lines recognised with less are left out
  CtcSpacing spacing;              // when a blank the recogniser dropped between Latin words is restored
};

// The three models and the runtime, loaded once. Their runs may overlap, so
// one set can serve several engines.
class PaddleModels {
 public:
  // Loads the runtime and the models, each checked by a run on a blank
  // image. A failure names the file that failed, its kind and why.
  static std::expected<std::shared_ptr<const PaddleModels>, OnnxFailure> Load(const PaddleFiles& files,
                                                                              const PaddleSettings& settings);

  const TextDetector& detector() const { return detector_; }
  const DirectionClassifier& classifier() const { return classifier_; }
  const TextRecognizer& recognizer() const { return recognizer_; }
  const PaddleSettings& settings() const { return settings_; }
  const std::string& runtime_version() const { return runtime_version_; }

 private:
  PaddleModels(TextDetector detector, DirectionClassifier classifier, TextRecognizer recognizer,
               PaddleSettings settings, std::string runtime_version)
      : detector_(std::move(detector)),
        classifier_(std::move(classifier)),
        recognizer_(std::move(recognizer)),
        settings_(settings),
        runtime_version_(std::move(runtime_version)) {}
  TextDetector detector_;
  DirectionClassifier classifier_;
  TextRecognizer recognizer_;
  PaddleSettings settings_;
  std::string runtime_version_;
};

}  // namespace ulvexocr::paddle
