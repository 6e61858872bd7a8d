#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/paddle/paddle_models.h"
#include "engine/recognized_page.h"
#include "engine/rgb_image.h"

namespace ulvexocr::paddle {

// Recognition with the PP-OCR models, the same on every system: the page
// turned upright when it lies sideways or upside down (FindPageTurn), text
// boxes from the detector, each box cut out and straightened (vertical
// columns turned), recognised in batches of similar width, read turned as
// well where the classifier finds it upside down (the surer reading wins; on
// an upright page only lines that MayBeUpsideDown are asked), and the
// boxes joined into lines in reading order, with a blank between boxes that
// stand apart. Not thread-safe: one Read at a time; several readers may share
// one set of models.
class PaddleReader {
 public:
  // Reads one box again given its upright crop and the recogniser's text: a better text, or nothing.
  using Rereader = std::function<std::optional<std::string>(const RgbImage& crop, const std::string& text)>;

  explicit PaddleReader(std::shared_ptr<const PaddleModels> models, Rereader reread = {});

  // The text lines of `image` in reading order with their boxes (in its
  // pixels), confidences and paragraphs, each normalised by NormalizeLine.
  // Checks the time limit (kTimedOut) and the stop flag (kStopped) between
  // the stages, between batches of lines and before each box read again. An
  // image without pixels or with fewer or more than its size needs, or a
  // model that fails, gives kFailed, its reason on standard error.
  std::expected<RecognizedPage, RecognitionFailure> Read(const RgbImage& image,
                                                         std::chrono::milliseconds timeout,
                                                         const std::atomic<bool>& stop);

  // Bytes that Read holds for a `width` x `height` image beyond the image
  // itself at most: the page turned, the detector's run (its input, its
  // output, the runtime's work in between and the work on the map), and the
  // line crops (CropAllowance). The runs of the classifier and the
  // recogniser are left out: their inputs are bounded by the batch sizes,
  // not by the image.
  std::size_t WorkingBytes(int width, int height) const;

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
