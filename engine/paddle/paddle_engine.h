#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>

#include "engine/engine.h"
#include "engine/line_rereader.h"
#include "engine/paddle/paddle_models.h"
#include "engine/paddle/paddle_reader.h"

namespace ulvexocr::paddle {

// The PP-OCR engine behind Linux's Engine interface: each Leptonica image
// converted to RGB (RgbFromPix) and read by a PaddleReader.
class PaddleEngine final : public Engine {
 public:
  using Rereader = PaddleReader::Rereader;

  // A Rereader that hands each box to `rereader` (Tesseract for the accents
  // of Latin lines, where it is installed), which it keeps.
  static Rereader RereadWith(std::unique_ptr<LineRereader> rereader);

  explicit PaddleEngine(std::shared_ptr<const PaddleModels> models, Rereader reread = {})
      : reader_(std::move(models), std::move(reread)) {}

  // PaddleReader::Read on the image in colour; kFailed when Leptonica
  // cannot convert it.
  std::expected<RecognizedPage, RecognitionFailure> RecognizePage(const Pix& image,
                                                                  std::chrono::milliseconds timeout,
                                                                  const std::atomic<bool>& stop) override;
  // PaddleReader::WorkingBytes for the image's size.
  std::size_t WorkingBytes(const Pix& image) const override;

 private:
  PaddleReader reader_;
};

}  // namespace ulvexocr::paddle
