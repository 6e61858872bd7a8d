#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <vector>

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

  // A Rereader that up to rereaders.size() threads may call at once, each
  // call on a rereader no other call uses meanwhile. Needs at least one.
  static Rereader RereadWith(std::vector<std::unique_ptr<LineRereader>> rereaders);

  // `reread_threads`: PaddleReader's, at most the rereaders `reread` was made with.
  explicit PaddleEngine(std::shared_ptr<const PaddleModels> models, Rereader reread = {},
                        std::size_t reread_threads = 1)
      : reader_(std::move(models), std::move(reread), reread_threads) {}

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
