#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/paddle/onnxruntime.h"
#include "engine/rgb_image.h"

namespace ulvexocr::paddle {

// The PP-OCR direction classifier: whether a cropped line is upside down.
class DirectionClassifier {
 public:
  // Loads the model and runs it once on a blank line, so that a model that
  // is no direction classifier fails here.
  static std::expected<DirectionClassifier, std::string> Load(std::shared_ptr<const OnnxRuntime> runtime,
                                                              const std::filesystem::path& model);

  // Lines per model run: the input of 16 lines is 1.8 MB.
  static constexpr std::size_t kBatch = 16;

  // For each of `lines` (8-bit RGB), whether it is turned by 180°: only when
  // the model is sure of it (at least 0.9), as a wrong turn costs the line.
  // Runs the model once per kBatch lines.
  std::expected<std::vector<bool>, std::string> UpsideDown(std::span<const RgbImage> lines) const;

 private:
  explicit DirectionClassifier(OnnxSession session) : session_(std::move(session)) {}
  OnnxSession session_;
};

}  // namespace ulvexocr::paddle
