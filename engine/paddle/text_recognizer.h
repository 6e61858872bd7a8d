#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/paddle/ctc.h"
#include "engine/paddle/onnxruntime.h"
#include "engine/rgb_image.h"

namespace ulvexocr::paddle {

// The PP-OCR line recogniser (CTC) with its character list.
class TextRecognizer {
 public:
  // Loads the model, runs it once on a blank line and loads the characters
  // of `keys_file`, which must match the model's classes. `spacing` goes to
  // DecodeCtc.
  static std::expected<TextRecognizer, std::string> Load(std::shared_ptr<const OnnxRuntime> runtime,
                                                         const std::filesystem::path& model,
                                                         const std::filesystem::path& keys_file,
                                                         CtcSpacing spacing = {});

  // The text of each of `lines` (upright 8-bit RGB crops), recognised in one
  // run: lines of similar width make the least padding.
  std::expected<std::vector<DecodedLine>, std::string> ReadLines(std::span<const RgbImage> lines) const;

  // How wide a line may get at the recogniser's height; longer lines are
  // squeezed to it.
  static constexpr int kMaxWidth = 3200;

 private:
  TextRecognizer(OnnxSession session, Charset charset, CtcSpacing spacing)
      : session_(std::move(session)), charset_(std::move(charset)), spacing_(spacing) {}
  OnnxSession session_;
  Charset charset_;
  CtcSpacing spacing_;
};

}  // namespace ulvexocr::paddle
