#pragma once

// What an engine gives for a page: its lines with their boxes, in reading
// order. Plain values, so that every system's engine shares them.

#include <array>
#include <string>
#include <vector>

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

}  // namespace ulvexocr
