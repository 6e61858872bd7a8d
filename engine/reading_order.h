#pragma once

// The layout of a page from the boxes of its text: blocks of lines split
// into columns at the gaps between them, and the lines of a column into
// paragraphs. Pure functions over rectangles, shared by the engines.

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "engine/recognized_page.h"

namespace ulvexocr {

// An upright rectangle in page pixels, y pointing down.
struct LayoutBox {
  float left = 0, top = 0, right = 0, bottom = 0;
};

// The upright rectangle around a box's four corners.
LayoutBox BoundsOf(const std::array<PagePoint, 4>& corners);

// Whether the box stands for a vertical line of text: at least 1.5 times as
// high as wide.
bool IsVertical(const LayoutBox& box);

// `boxes` (pieces of text, a line or part of one each) grouped into columns
// in reading order, each column's indices in no particular order. The page
// is cut into bands of boxes that overlap in height (their middle three
// fifths, so that tightly set lines stay apart); consecutive bands form one
// block while they share the same gaps, where a gap is a stretch across the
// block at least as wide as the boxes' median thickness that no box covers.
// A heading across the columns ends the block above it and starts its own. A
// block with no more boxes than columns is a row with wide gaps, one column.
// Blocks are read top to bottom, the columns of a block left to right, or
// right to left in a block of mostly vertical boxes (vertical Chinese). Every
// index appears exactly once.
std::vector<std::vector<std::size_t>> SplitIntoColumns(std::span<const LayoutBox> boxes);

// Paragraph numbers, from 0, for the lines of `columns` (each column's lines
// in reading order, the columns in reading order), flattened in that order.
// A column's first line starts a paragraph, and so does a line set further
// from the one before than the column's closest lines are by more than half
// their mean thickness (the gap across the lines: vertical for horizontal
// lines, horizontal for vertical ones). Paragraphs marked only by an
// indent are not told apart.
std::vector<int> NumberParagraphs(std::span<const std::vector<LayoutBox>> columns);

// A word as an engine read it, in the engine's order.
struct ReadWord {
  std::size_t line = 0;  // the engine's line it belongs to; lines numbered in the engine's order
  std::string text;
  float confidence = 0;  // 0 to 1
  LayoutBox box;
  bool blank_before = true;  // the engine puts a blank before it within its line (not between CJK words)
};

// The lines of words read by an engine whose own layout analysis may read
// across columns (Tesseract): each engine line cut where its words stand
// further apart than the taller of the two is high, the pieces split into
// columns (SplitIntoColumns), and in each column the pieces of one engine
// line joined again left to right (a blank between pieces, and between
// words where the engine puts one), the lines in the engine's
// order, normalised (NormalizeLine; empty ones left out), numbered into
// paragraphs (NumberParagraphs). A line's box is the upright rectangle
// around its words, its confidence their mean.
std::vector<RecognizedLine> ArrangeWords(std::span<const ReadWord> words);

}  // namespace ulvexocr
