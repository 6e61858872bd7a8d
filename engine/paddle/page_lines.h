#pragma once

// From the recognised boxes of a page to its lines: reading order,
// paragraphs, and the boxes on the page as it came. Pure functions, tested
// without a model.

#include <span>
#include <string>
#include <vector>

#include "engine/recognized_page.h"
#include "engine/paddle/page_orientation.h"
#include "engine/paddle/text_boxes.h"

namespace ulvexocr::paddle {

// The recognised boxes as a page's lines in reading order: the boxes split
// into columns (SplitIntoColumns, on their upright bounds), each column's
// boxes joined into lines by ArrangeInReadingOrder, with a blank between
// boxes that stand apart, and the lines numbered into paragraphs
// (NumberParagraphs). A line's box runs from its first box's left edge to
// its last box's right edge; its confidence is its boxes' mean. Lines whose
// text normalises to nothing are left out. `texts` and `confidences` hold one
// entry per box; extra entries are ignored, missing ones count as empty.
std::vector<RecognizedLine> LinesInReadingOrder(std::span<const TextBox> boxes,
                                                std::span<const std::string> texts,
                                                std::span<const float> confidences);

// The boxes of lines read on the page turned by `turn` (TurnImage) put back
// on the page as it is, of page.width × page.height pixels. Each box keeps
// its corners' order, so that its first corner stays where its text starts.
void TurnBoxesBack(RecognizedPage& page, PageTurn turn);

}  // namespace ulvexocr::paddle
