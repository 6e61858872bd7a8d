/*
 * Pure helpers that decide which way up a page stands from detector boxes and sampled readings.
 * Across and Down measure a box's sides; RunsVertically and LongestBoxes use them to choose which
 * boxes get sampled. The readings then go to TurnOfColumns for vertical text or UpsideDown for
 * horizontal text, both counting a reading only at the shared kSure confidence. RelayGlyphs
 * produces the third reading of a column by cutting it into glyph row ranges and laying them side
 * by side. AboutTheSame compares that reading with the crop's through an edit distance over code
 * points.
 */
#include "engine/paddle/page_orientation.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <span>
#include <string>
#include <string_view>

#include "encoding/utf8.h"
#include "engine/paddle/rgb_transforms.h"

namespace ulvexocr::paddle {
namespace {

// The least confidence at which a reading casts a vote in TurnOfColumns and UpsideDown.
constexpr float kSure = 0.5f;

float Length(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

// The longer of the box's top and bottom edges, and of its sides.
float Across(const TextBox& box) {
  return std::max(Length(box.corners[0], box.corners[1]), Length(box.corners[3], box.corners[2]));
}
float Down(const TextBox& box) {
  return std::max(Length(box.corners[0], box.corners[3]), Length(box.corners[1], box.corners[2]));
}

// Spaces are dropped, so only differing characters count as edits. The position advances at least
// one byte even when ReadUtf8 reports size 0, so the loop always ends.
std::u32string CodePoints(std::string_view text) {
  std::u32string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = ReadUtf8(text, pos);
    if (c.code != U' ') out += c.code;
    pos += std::max<std::size_t>(c.size, 1);
  }
  return out;
}

// Levenshtein distance kept in one row: `diagonal` holds the previous row's value at j - 1 before
// it is overwritten. For example, "ab" against "ac" gives 1.
std::size_t Edits(const std::u32string& a, const std::u32string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  std::iota(row.begin(), row.end(), std::size_t{0});
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t next = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = row[j];
      row[j] = next;
    }
  }
  return row[b.size()];
}

// Two readings of about the same text: at most a third of the characters
// differ.
bool AboutTheSame(const std::string& a, const std::string& b) {
  const std::u32string x = CodePoints(a), y = CodePoints(b);
  // Empty readings never match, so a column with no relaid text never votes for vertical writing.
  if (x.empty() || y.empty()) return false;
  // With 9 code points each, 3 edits pass (9 <= 9) and 4 edits fail (12 > 9).
  return 3 * Edits(x, y) <= std::max(x.size(), y.size());
}

}  // namespace

bool RunsVertically(std::span<const TextBox> boxes) {
  std::size_t columns = 0, lines = 0;
  for (const TextBox& box : boxes) {
    if (IsColumn(box)) {
      ++columns;
    } else if (Across(box) >= 1.5f * Down(box)) {
      ++lines;
    }
  }
  // A tie, including no box counted at all, gives false.
  return columns > lines;
}

std::vector<std::size_t> LongestBoxes(std::span<const TextBox> boxes, std::size_t count, bool columns) {
  std::vector<std::size_t> picked;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    if (IsColumn(boxes[i]) == columns) picked.push_back(i);
  }
  const auto length = [&](std::size_t i) { return std::max(Across(boxes[i]), Down(boxes[i])); };
  // Sorted longest first by the longer side; the sort is stable, so equal lengths keep the
  // detector's order.
  std::ranges::stable_sort(picked, std::ranges::greater{}, length);
  if (picked.size() > count) picked.resize(count);
  return picked;
}

PageTurn TurnOfColumns(std::span<const ColumnReadings> columns) {
  std::size_t vertical = 0, clockwise = 0, counter_clockwise = 0;
  for (const ColumnReadings& c : columns) {
    // Columns below kSure on both readings cast no vote. A column whose relaid text is empty and
    // whose crop does not match votes nowhere either.
    if (std::max(c.as_cropped.confidence, c.turned.confidence) < kSure) continue;
    if (c.turned.confidence > c.as_cropped.confidence) {
      ++counter_clockwise;
    } else if (AboutTheSame(c.relaid.text, c.as_cropped.text)) {
      ++vertical;
    } else if (!c.relaid.text.empty()) {
      ++clockwise;
    }
  }
  const std::size_t votes = vertical + clockwise + counter_clockwise;
  // Three clockwise votes and one vertical give 6 > 4, so kCounterClockwise. Two and two give 4 >
  // 4, false, so kNone. No votes at all also end in kNone.
  if (2 * clockwise > votes) return PageTurn::kCounterClockwise;
  if (2 * counter_clockwise > votes) return PageTurn::kClockwise;
  return PageTurn::kNone;
}

bool UpsideDown(std::span<const LineReadings> lines) {
  const auto turned = std::ranges::count_if(lines, [](const LineReadings& line) {
    return line.turned.confidence >= kSure && line.turned.confidence > line.upright.confidence;
  });
  // The majority is over all sampled lines: with 4 lines and 2 turned, 4 > 4 is false.
  return 2 * static_cast<std::size_t>(turned) > lines.size();
}

RgbImage RelayGlyphs(const RgbImage& column) {
  if (column.empty()) return {};
  const std::vector<std::uint8_t> gray = GrayLevels(column);
  const int threshold = OtsuThreshold(gray);
  // Ink is what is darker than the threshold, unless that is most of the
  // column: text covers less of a column than its background does.
  const auto darker = std::ranges::count_if(gray, [&](std::uint8_t v) { return v <= threshold; });
  // If 70% of the pixels fall at or below the threshold, ink is taken to be the lighter side.
  const bool ink_is_dark = 2 * static_cast<std::size_t>(darker) <= gray.size();
  const auto inked_pixel = [&](std::uint8_t v) { return (v <= threshold) == ink_is_dark; };

  // A row holds ink when more than a twentieth of it is ink: specks of
  // noise and the edges of neighbouring columns do not join two glyphs.
  const int least = column.width / 20;
  std::vector<std::pair<int, int>> glyphs;  // row ranges
  int start = -1;
  // The extra pass at y == height closes a glyph that reaches the bottom row.
  for (int y = 0; y <= column.height; ++y) {
    bool inked = false;
    if (y < column.height) {
      const auto row = std::span(gray).subspan(static_cast<std::size_t>(y) * column.width, column.width);
      inked = std::ranges::count_if(row, inked_pixel) > least;
    }
    if (inked && start < 0) start = y;
    if (!inked && start >= 0) {
      // A piece is merged into the previous glyph while the span from that glyph's top to the
      // piece's end stays within 1.1 widths. With width 40 the limit is 44: a top of 10 and an end
      // of 50 merge, and the gap between them is kept inside the glyph.
      if (!glyphs.empty() && y - glyphs.back().first <= column.width * 11 / 10) {
        glyphs.back().second = y;
      } else {
        glyphs.emplace_back(start, y);
      }
      start = -1;
    }
  }
  if (glyphs.size() < 2) return {};

  // With width 40, 3 glyphs and the tallest 42 rows: gap 10, height 62, width 3 × 50 + 10 = 160.
  const int gap = std::max(2, column.width / 4);
  int height = 0;
  for (const auto& [top, bottom] : glyphs) height = std::max(height, bottom - top);
  height += 2 * gap;
  const int width = static_cast<int>(glyphs.size()) * (column.width + gap) + gap;
  // The paper's colour: the column's median grey would need a sort; its
  // first row, above the first glyph, is paper.
  RgbImage relaid(width, height);
  // Every pixel of the new image takes the colour of the column's first pixel.
  for (std::size_t i = 0; i < relaid.pixels.size(); i += 3) std::copy_n(column.pixels.data(), 3, &relaid.pixels[i]);
  const std::size_t row_bytes = static_cast<std::size_t>(column.width) * 3;
  int x = gap;
  for (const auto& [top, bottom] : glyphs) {
    // Each glyph is centred vertically within the relaid height.
    const int first = (height - (bottom - top)) / 2;
    for (int y = top; y < bottom; ++y) {
      std::copy_n(column.row(y), row_bytes, relaid.row(first + y - top) + 3 * x);
    }
    x += column.width + gap;
  }
  return relaid;
}

RgbImage TurnImage(const RgbImage& image, PageTurn turn) {
  switch (turn) {
    case PageTurn::kClockwise:
      return Rotated(image, Rotation::kClockwise);
    case PageTurn::kHalf:
      return Rotated(image, Rotation::kHalf);
    case PageTurn::kCounterClockwise:
      return Rotated(image, Rotation::kCounterClockwise);
    case PageTurn::kNone:
      break;
  }
  // kNone returns a copy of the image unturned.
  return image;
}

// Width 300 at 0.95 gives false; width 200, or confidence 0.85, gives true.
bool MayBeUpsideDown(double width, float confidence) { return width < kWideLine || confidence < kSureLine; }

}  // namespace ulvexocr::paddle
