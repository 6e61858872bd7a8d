#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/paddle/onnxruntime.h"
#include "engine/rgb_image.h"
#include "engine/paddle/text_boxes.h"

namespace ulvexocr::paddle {

// The PP-OCR text detector (DB): where the text of an image is.
class TextDetector {
 public:
  // Loads the model and runs it once on a small blank image, so that a model
  // that is no detector fails here rather than on the first request.
  // `max_side` bounds the long side of the detector's input (see
  // MakeDetectorInput).
  static std::expected<TextDetector, std::string> Load(std::shared_ptr<const OnnxRuntime> runtime,
                                                       const std::filesystem::path& model, int max_side,
                                                       DetectionSettings settings = {});

  // The text boxes of `rgb` (8-bit RGB) in its pixels, in no particular
  // order; the runtime's reason when the model fails.
  std::expected<std::vector<TextBox>, std::string> Detect(const RgbImage& rgb) const;

 private:
  TextDetector(OnnxSession session, int max_side, DetectionSettings settings)
      : session_(std::move(session)), max_side_(max_side), settings_(settings) {}
  OnnxSession session_;
  int max_side_;
  DetectionSettings settings_;
};

}  // namespace ulvexocr::paddle
