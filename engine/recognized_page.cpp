/*
 * Lists a page's line texts in order, and rescales every line box along with the page size.
 */
#include "engine/recognized_page.h"

namespace ulvexocr {

std::vector<std::string> TextsOf(const RecognizedPage& page) {
  std::vector<std::string> texts;
  texts.reserve(page.lines.size());
  for (const RecognizedLine& line : page.lines) texts.push_back(line.text);
  return texts;
}

void ResizePage(RecognizedPage& page, int width, int height) {
  if (page.width <= 0 || page.height <= 0) return;
  // Each axis scales on its own: a 1000 x 800 page resized to 500 x 800 halves every x and keeps
  // every y.
  const float scale_x = static_cast<float>(width) / static_cast<float>(page.width);
  const float scale_y = static_cast<float>(height) / static_cast<float>(page.height);
  for (RecognizedLine& line : page.lines) {
    for (PagePoint& p : line.box) p = {p.x * scale_x, p.y * scale_y};
  }
  page.width = width;
  page.height = height;
}

}  // namespace ulvexocr
