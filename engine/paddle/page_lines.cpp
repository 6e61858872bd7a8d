/*
 * Turns the recogniser's per-box output into a page's lines, and maps line boxes found on a turned
 * image back onto the page as it came. LinesInReadingOrder computes each box's upright bounds once
 * and splits them into columns. ArrangeInReadingOrder then groups each column's boxes into lines.
 * Alongside the lines it builds a per-column list of the kept lines' bounds, which
 * NumberParagraphs numbers in the same flattened order. TurnBoxesBack works in place on a
 * RecognizedPage's lines, taking page.width and page.height as the unturned size.
 */
#include "engine/paddle/page_lines.h"

#include <algorithm>

#include "engine/reading_order.h"
#include "engine/text_lines.h"

namespace ulvexocr::paddle {

std::vector<RecognizedLine> LinesInReadingOrder(std::span<const TextBox> boxes,
                                                std::span<const std::string> texts,
                                                std::span<const float> confidences) {
  // Keeps the corners in their given order, so corner 0 stays where the box's text starts and
  // later steps can take the right edge from corners 1 and 2.
  const auto corners_of = [](const TextBox& box) {
    std::array<PagePoint, 4> corners;
    for (std::size_t k = 0; k < 4; ++k) corners[k] = {box.corners[k].x, box.corners[k].y};
    return corners;
  };
  std::vector<LayoutBox> bounds(boxes.size());
  std::ranges::transform(boxes, bounds.begin(),
                         [&](const TextBox& box) { return BoundsOf(corners_of(box)); });

  std::vector<RecognizedLine> lines;
  std::vector<std::vector<LayoutBox>> column_lines;
  for (const auto& column : SplitIntoColumns(bounds)) {
    std::vector<TextBox> column_boxes;
    column_boxes.reserve(column.size());
    // `column` holds indices into `boxes`, while `pieces` index into column_boxes, so
    // column[pieces[k]] maps a piece back to its entry in `texts` and `confidences`.
    for (const std::size_t i : column) column_boxes.push_back(boxes[i]);
    // One entry per column, even when none of its lines survive. Each line is pushed into `kept`
    // and `lines` together, so the flattened column_lines matches `lines` one to one, which the
    // paragraph copy below relies on.
    auto& kept = column_lines.emplace_back();
    for (const auto& pieces : ArrangeInReadingOrder(column_boxes)) {
      std::string text;
      float confidence = 0;
      for (std::size_t k = 0; k < pieces.size(); ++k) {
        const std::size_t box = column[pieces[k]];
        if (k > 0 && BoxesApart(column_boxes[pieces[k - 1]], column_boxes[pieces[k]])) text += ' ';
        if (box < texts.size()) text += texts[box];
        if (box < confidences.size()) confidence += confidences[box];
      }
      // The mean is taken over all pieces, so a box with no confidence entry counts as 0: pieces
      // at 0.8 and missing give 0.4.
      RecognizedLine line{
          .text = NormalizeLine(text),
          .confidence = std::clamp(confidence / static_cast<float>(pieces.size()), 0.0f, 1.0f),
          .box = corners_of(column_boxes[pieces.front()]),
          .paragraph = 0};
      // Skipped before either list gets an entry, so lines and column_lines stay aligned.
      if (line.text.empty()) continue;
      const auto last = corners_of(column_boxes[pieces.back()]);
      // The right edge (corners 1 and 2) comes from the last box, so the line's box spans from its
      // first box's left edge to its last box's right edge.
      line.box[1] = last[1];
      line.box[2] = last[2];
      kept.push_back(BoundsOf(line.box));
      lines.push_back(std::move(line));
    }
  }
  const std::vector<int> paragraphs = NumberParagraphs(column_lines);
  for (std::size_t i = 0; i < lines.size(); ++i) lines[i].paragraph = paragraphs[i];
  return lines;
}

void TurnBoxesBack(RecognizedPage& page, PageTurn turn) {
  const auto w = static_cast<float>(page.width), h = static_cast<float>(page.height);
  for (RecognizedLine& line : page.lines) {
    for (PagePoint& p : line.box) {
      // (x, y) on the turned image, whose sides are swapped for a quarter turn.
      switch (turn) {
        case PageTurn::kNone:
          break;
        case PageTurn::kClockwise:
          // The turned image is h wide and w tall. With w = 100 and h = 200, point (10, 30) on it
          // maps to (30, 190) on the page.
          p = {p.y, h - p.x};
          break;
        case PageTurn::kHalf:
          p = {w - p.x, h - p.y};
          break;
        case PageTurn::kCounterClockwise:
          // The turned image's top-left (0, 0) maps to the page's top-right (w, 0).
          p = {w - p.y, p.x};
          break;
      }
    }
  }
}

}  // namespace ulvexocr::paddle
