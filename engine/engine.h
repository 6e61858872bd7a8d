#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "engine/image_preparation.h"
#include "engine/recognized_page.h"

struct Pix;

namespace ulvexocr {

// A loaded recognition engine. Not thread-safe: one recognition at a time.
class Engine {
 public:
  virtual ~Engine() = default;

  // The text lines of `image` in reading order with their boxes (in the
  // image's pixels), confidences and paragraphs, each normalised by
  // NormalizeLine, empty ones left out. Gives up when `timeout` has passed
  // (kTimedOut) or once `stop` is set (kStopped); the engine stays usable.
  virtual std::expected<RecognizedPage, RecognitionFailure> RecognizePage(
      const Pix& image, std::chrono::milliseconds timeout, const std::atomic<bool>& stop) = 0;

  // The texts of RecognizePage's lines.
  std::expected<std::vector<std::string>, RecognitionFailure> Recognize(const Pix& image,
                                                                        std::chrono::milliseconds timeout,
                                                                        const std::atomic<bool>& stop) {
    auto page = RecognizePage(image, timeout, stop);
    if (!page) return std::unexpected(page.error());
    return TextsOf(*page);
  }

  // The preparation steps this engine's images get before Recognize: by
  // default only those that every engine needs (upright, no alpha).
  virtual PreparationSteps preparation() const { return {}; }

  // Bytes that Recognize holds for `image` beyond the image itself at most,
  // so that they count against the memory budget before it starts: by
  // default none.
  virtual std::size_t WorkingBytes(const Pix& image) const {
    (void)image;
    return 0;
  }
};

}  // namespace ulvexocr
