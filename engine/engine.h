#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "engine/image_preparation.h"

struct Pix;

namespace ulvexocr {

// Why a recognition has no result.
enum class RecognitionFailure { kTimedOut, kStopped, kFailed };

struct PagePoint {
  float x = 0, y = 0;
};

// One recognised line with where it stands on its page.
struct RecognizedLine {
  std::string text;                // normalised by NormalizeLine, never empty
  float confidence = 0;            // how sure the engine is of the text, 0 to 1
  std::array<PagePoint, 4> box{};  // corners clockwise from top-left, in the page's pixels
  int paragraph = 0;               // lines of one paragraph share it; counts from 0 in reading order
};

// A page's size in pixels and its lines in reading order.
struct RecognizedPage {
  int width = 0, height = 0;
  std::vector<RecognizedLine> lines;
};

// The lines' texts, in order.
std::vector<std::string> TextsOf(const RecognizedPage& page);

// The page's size changed to `width` x `height` and every box with it, for
// an image that was enlarged or shrunk before an engine read it. A page of
// no size is left as it is.
void ResizePage(RecognizedPage& page, int width, int height);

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
