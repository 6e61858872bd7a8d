#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/line_rereader.h"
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
  // image. The message names the file that failed and why.
  static std::expected<std::shared_ptr<const PaddleModels>, std::string> Load(const PaddleFiles& files,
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

// Recognition with the PP-OCR models: the page turned upright when it lies
// sideways or upside down (FindPageTurn), text boxes from the detector, each box
// cut out and straightened (vertical columns turned), read both ways where
// the classifier finds it upside down (the surer reading wins), recognised
// in batches of similar
// width, and the boxes joined into lines in reading order, with a blank
// between boxes that stand apart.
class PaddleEngine final : public Engine {
 public:
  // Reads one box again, given its upright crop (8-bit RGB) and the
  // recogniser's text: a better text, or nothing to keep the recogniser's.
  // bench/word_spacing.cpp compares readers this way.
  using Rereader = std::function<std::optional<std::string>(const cv::Mat& crop, const std::string& text)>;

  // A Rereader that hands each box to `rereader` (Tesseract for the accents
  // of Latin lines, where it is installed), which it keeps.
  static Rereader RereadWith(std::unique_ptr<LineRereader> rereader);

  explicit PaddleEngine(std::shared_ptr<const PaddleModels> models, Rereader reread = {})
      : models_(std::move(models)), reread_(std::move(reread)) {}

  // Checks the time limit and the stop flag between the stages, between
  // batches of lines and before each box read again. A model that fails gives kFailed, its reason on
  // standard error.
  std::expected<RecognizedPage, RecognitionFailure> RecognizePage(
      const Pix& image, std::chrono::milliseconds timeout, const std::atomic<bool>& stop) override;
  // The image in colour, the detector's run (its input, its output, the
  // runtime's work in between and the work on the map), and the line crops
  // (CropAllowance). The runs of the classifier and the recogniser are left
  // out: their inputs are bounded by the batch sizes, not by the image.
  std::size_t WorkingBytes(const Pix& image) const override;

  // Lines sorted by width go to the recogniser in runs of at most
  // kRecognitionBatch lines and kRecognitionColumns columns in all (padding
  // included): short lines share a run, but long lines run faster one by one
  // (bench/paddle_stages.cpp: a page of 8 lines took 0.58 times the time
  // with a bound of 1600 columns instead of 6 lines a run, and 800 took
  // 0.77 to 0.99 times the time of 1600 on a page and a two-line image).
  static constexpr std::size_t kRecognitionBatch = 6;
  static constexpr double kRecognitionColumns = 800;

  // The bytes the line crops of an image of `pixels` pixels may take; a page
  // whose boxes would need more fails rather than exceed what was counted.
  static std::size_t CropAllowance(std::size_t pixels);

 private:
  std::shared_ptr<const PaddleModels> models_;
  Rereader reread_;
};

}  // namespace ulvexocr::paddle
