#include "engine/reading_order.h"

#include <algorithm>
#include <limits>
#include <map>
#include <numeric>

#include "engine/text_lines.h"

namespace ulvexocr {
namespace {

// Of each box's height, the part above and below its middle left out when
// bands are formed: unclipped boxes of neighbouring lines overlap a little.
constexpr float kBandMargin = 0.2f;
// A gap wider than this many median thicknesses separates columns: words of
// one line stand closer, even where a detector splits them.
constexpr float kColumnGap = 1.0f;
// Lines further apart than a column's closest lines by this many
// thicknesses belong to two paragraphs.
constexpr float kParagraphGap = 0.5f;

float Thickness(const LayoutBox& box) { return std::min(box.right - box.left, box.bottom - box.top); }

struct Gap {
  float left, right;
};

// The stretches of x across the boxes that none of them covers, at least
// `min_width` wide.
std::vector<Gap> GapsBetween(std::span<const LayoutBox> boxes, std::span<const std::size_t> indices,
                             float min_width) {
  std::vector<std::size_t> by_left(indices.begin(), indices.end());
  std::ranges::sort(by_left, {}, [&](std::size_t i) { return boxes[i].left; });
  std::vector<Gap> gaps;
  float reach = -std::numeric_limits<float>::infinity();
  for (const std::size_t i : by_left) {
    if (reach > -std::numeric_limits<float>::infinity() && boxes[i].left - reach >= min_width) {
      gaps.push_back({reach, boxes[i].left});
    }
    reach = std::max(reach, boxes[i].right);
  }
  return gaps;
}

}  // namespace

LayoutBox BoundsOf(const std::array<PagePoint, 4>& corners) {
  LayoutBox box{corners[0].x, corners[0].y, corners[0].x, corners[0].y};
  for (const PagePoint& p : corners) {
    box.left = std::min(box.left, p.x);
    box.top = std::min(box.top, p.y);
    box.right = std::max(box.right, p.x);
    box.bottom = std::max(box.bottom, p.y);
  }
  return box;
}

bool IsVertical(const LayoutBox& box) {
  const float height = box.bottom - box.top;
  return height > 0 && height >= 1.5f * (box.right - box.left);
}

std::vector<std::vector<std::size_t>> SplitIntoColumns(std::span<const LayoutBox> boxes) {
  if (boxes.empty()) return {};
  std::vector<float> thicknesses(boxes.size());
  std::ranges::transform(boxes, thicknesses.begin(), Thickness);
  std::ranges::nth_element(thicknesses, thicknesses.begin() + thicknesses.size() / 2);
  const float min_gap = std::max(1.0f, kColumnGap * thicknesses[thicknesses.size() / 2]);

  // The part of a box's height that counts for bands.
  const auto core_top = [&](std::size_t i) {
    const LayoutBox& b = boxes[i];
    return IsVertical(b) ? b.top : b.top + kBandMargin * (b.bottom - b.top);
  };
  const auto core_bottom = [&](std::size_t i) {
    const LayoutBox& b = boxes[i];
    return IsVertical(b) ? b.bottom : b.bottom - kBandMargin * (b.bottom - b.top);
  };
  std::vector<std::size_t> by_top(boxes.size());
  std::iota(by_top.begin(), by_top.end(), std::size_t{0});
  std::ranges::stable_sort(by_top, {}, core_top);
  std::vector<std::vector<std::size_t>> bands;
  float band_bottom = 0;
  for (const std::size_t i : by_top) {
    if (bands.empty() || core_top(i) >= band_bottom) {
      bands.push_back({i});
      band_bottom = core_bottom(i);
    } else {
      bands.back().push_back(i);
      band_bottom = std::max(band_bottom, core_bottom(i));
    }
  }

  // A band joins the block above while together they keep the gaps of the
  // one that has more: a band of one column's lines fits in a block of
  // columns, a heading across them does not.
  const auto gap_count = [&](std::span<const std::size_t> indices) {
    return GapsBetween(boxes, indices, min_gap).size();
  };
  std::vector<std::vector<std::size_t>> blocks;
  std::size_t block_gaps = 0;
  for (auto& band : bands) {
    const std::size_t band_gaps = gap_count(band);
    if (!blocks.empty()) {
      std::vector<std::size_t> joined = blocks.back();
      joined.insert(joined.end(), band.begin(), band.end());
      const std::size_t joined_gaps = gap_count(joined);
      if (joined_gaps == std::max(block_gaps, band_gaps)) {
        blocks.back() = std::move(joined);
        block_gaps = joined_gaps;
        continue;
      }
    }
    blocks.push_back(std::move(band));
    block_gaps = band_gaps;
  }

  std::vector<std::vector<std::size_t>> columns;
  for (const auto& block : blocks) {
    std::vector<Gap> gaps = GapsBetween(boxes, block, min_gap);
    // One box per column is a row with wide gaps (a form's "Name:   Li", a
    // table's row): read across, as one line.
    if (block.size() <= gaps.size() + 1) gaps.clear();
    std::vector<std::vector<std::size_t>> block_columns(gaps.size() + 1);
    std::size_t vertical = 0;
    for (const std::size_t i : block) {
      const float centre = (boxes[i].left + boxes[i].right) / 2;
      const auto column = std::ranges::count_if(gaps, [&](const Gap& gap) { return gap.right <= centre; });
      block_columns[static_cast<std::size_t>(column)].push_back(i);
      if (IsVertical(boxes[i])) ++vertical;
    }
    if (2 * vertical > block.size()) std::ranges::reverse(block_columns);
    for (auto& column : block_columns) {
      if (!column.empty()) columns.push_back(std::move(column));
    }
  }
  return columns;
}

std::vector<int> NumberParagraphs(std::span<const std::vector<LayoutBox>> columns) {
  std::vector<int> numbers;
  int paragraph = -1;
  for (const auto& column : columns) {
    // Vertical lines follow each other right to left.
    const auto gap_before = [&](std::size_t k) {
      const LayoutBox& before = column[k - 1];
      const LayoutBox& line = column[k];
      return IsVertical(before) && IsVertical(line) ? before.left - line.right : line.top - before.bottom;
    };
    float closest = std::numeric_limits<float>::infinity();
    for (std::size_t k = 1; k < column.size(); ++k) closest = std::min(closest, gap_before(k));
    for (std::size_t k = 0; k < column.size(); ++k) {
      const bool starts =
          k == 0 ||
          gap_before(k) > closest + kParagraphGap * (Thickness(column[k - 1]) + Thickness(column[k])) / 2;
      if (starts) ++paragraph;
      numbers.push_back(paragraph);
    }
  }
  return numbers;
}

std::vector<RecognizedLine> ArrangeWords(std::span<const ReadWord> words) {
  // Pieces: runs of words of one line without a wide gap between them.
  struct Piece {
    std::size_t line;
    std::vector<std::size_t> words;
    LayoutBox box;
  };
  std::vector<Piece> pieces;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const LayoutBox& box = words[i].box;
    if (!pieces.empty() && pieces.back().line == words[i].line) {
      Piece& piece = pieces.back();
      const LayoutBox& before = words[piece.words.back()].box;
      const float height = std::max(before.bottom - before.top, box.bottom - box.top);
      if (box.left - before.right <= height) {
        piece.words.push_back(i);
        piece.box = {std::min(piece.box.left, box.left), std::min(piece.box.top, box.top),
                     std::max(piece.box.right, box.right), std::max(piece.box.bottom, box.bottom)};
        continue;
      }
    }
    pieces.push_back({words[i].line, {i}, box});
  }
  std::vector<LayoutBox> bounds(pieces.size());
  std::ranges::transform(pieces, bounds.begin(), [](const Piece& piece) { return piece.box; });

  std::vector<RecognizedLine> lines;
  std::vector<std::vector<LayoutBox>> column_lines;
  for (const auto& column : SplitIntoColumns(bounds)) {
    // The engine's lines in its order, each piece of one in its place left to right.
    std::map<std::size_t, std::vector<std::size_t>> by_line;
    for (const std::size_t p : column) by_line[pieces[p].line].push_back(p);
    auto& kept = column_lines.emplace_back();
    for (auto& [line_number, line_pieces] : by_line) {
      std::ranges::sort(line_pieces, {}, [&](std::size_t p) { return pieces[p].box.left; });
      std::string text;
      float confidence = 0;
      std::size_t count = 0;
      LayoutBox box = pieces[line_pieces.front()].box;
      for (const std::size_t p : line_pieces) {
        for (const std::size_t w : pieces[p].words) {
          if (!text.empty() && (w == pieces[p].words.front() || words[w].blank_before)) text += ' ';
          text += words[w].text;
          confidence += words[w].confidence;
          ++count;
        }
        box = {std::min(box.left, pieces[p].box.left), std::min(box.top, pieces[p].box.top),
               std::max(box.right, pieces[p].box.right), std::max(box.bottom, pieces[p].box.bottom)};
      }
      RecognizedLine line{.text = NormalizeLine(text),
                          .confidence = std::clamp(confidence / static_cast<float>(count), 0.0f, 1.0f),
                          .box = {{{box.left, box.top},
                                   {box.right, box.top},
                                   {box.right, box.bottom},
                                   {box.left, box.bottom}}},
                          .paragraph = 0};
      if (line.text.empty()) continue;
      kept.push_back(box);
      lines.push_back(std::move(line));
    }
  }
  const std::vector<int> paragraphs = NumberParagraphs(column_lines);
  for (std::size_t i = 0; i < lines.size(); ++i) lines[i].paragraph = paragraphs[i];
  return lines;
}

}  // namespace ulvexocr
