// Columns and paragraphs from the boxes of a page's text.
#include "engine/reading_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace ulvexocr {
namespace {

using Columns = std::vector<std::vector<std::size_t>>;

// A line of text 20 px high.
LayoutBox Line(float x, float y, float width, float height = 20) { return {x, y, x + width, y + height}; }

// The columns with each one's indices sorted, as SplitIntoColumns leaves
// their order within a column open.
Columns Sorted(Columns columns) {
  // Only the order inside each column is normalised; the order of the columns themselves is kept,
  // as that is the reading order the cases check.
  for (auto& column : columns) std::ranges::sort(column);
  return columns;
}

// Two columns of three lines each, 200 px wide with a 60 px gutter, lines
// 30 px apart from y = `top`, given row by row (left, right, left, ...).
std::vector<LayoutBox> TwoColumns(float top) {
  std::vector<LayoutBox> boxes;
  for (int row = 0; row < 3; ++row) {
    boxes.push_back(Line(50, top + 30 * row, 200));
    boxes.push_back(Line(310, top + 30 * row, 200));
  }
  return boxes;
}

TEST(SplitIntoColumnsTest, ReadsColumnsInOrder) {
  // The extra boxes go after the six of TwoColumns, so the first of them is index 6.
  const auto with = [](std::vector<LayoutBox> boxes, std::initializer_list<LayoutBox> more) {
    boxes.insert(boxes.end(), more);
    return boxes;
  };
  const struct {
    const char* name;
    std::vector<LayoutBox> boxes;
    Columns columns;
  } cases[] = {
      {"nothing", {}, {}},
      {"one column", {Line(50, 70, 300), Line(50, 10, 400), Line(50, 40, 380)}, {{0, 1, 2}}},
      {"two columns given row by row", TwoColumns(10), {{0, 2, 4}, {1, 3, 5}}},
      {"three columns",
       {Line(20, 10, 150), Line(220, 10, 150), Line(420, 10, 150), Line(20, 40, 150), Line(220, 40, 150),
        Line(420, 40, 150)},
       {{0, 3}, {1, 4}, {2, 5}}},
      {"a heading across two columns comes first",
       with(TwoColumns(50), {Line(100, 10, 350)}),
       {{6}, {0, 2, 4}, {1, 3, 5}}},
      {"a heading that touches the first lines",
       with(TwoColumns(28), {Line(100, 10, 350, 24)}),
       {{6}, {0, 2, 4}, {1, 3, 5}}},
      {"a footer across both columns comes last",
       with(TwoColumns(10), {Line(50, 110, 460)}),
       {{0, 2, 4}, {1, 3, 5}, {6}}},
      {"a left column with a paragraph gap stays a column",
       {Line(50, 10, 200), Line(310, 10, 200), Line(310, 40, 200), Line(50, 70, 200), Line(310, 70, 200)},
       {{0, 3}, {1, 2, 4}}},
      {"a short right column",
       {Line(50, 10, 200), Line(310, 10, 200), Line(50, 40, 200), Line(50, 70, 200)},
       {{0, 2, 3}, {1}}},
      {"a first line in the left column only",
       {Line(50, 10, 200), Line(50, 40, 200), Line(310, 40, 200), Line(50, 70, 200), Line(310, 70, 200)},
       {{0, 1, 3}, {2, 4}}},
      {"words split by a narrow gap stay one column",
       {Line(50, 10, 100), Line(160, 10, 120), Line(50, 40, 230)},
       {{0, 1, 2}}},
      {"two columns in the upper half, one below",
       with(TwoColumns(10), {Line(50, 120, 460), Line(50, 150, 460)}),
       {{0, 2, 4}, {1, 3, 5}, {6, 7}}},
      // Vertical lines 30 px wide and 200 px tall, 40 px apart beneath a
      // title: read right to left.
      {"vertical Chinese, right to left",
       {Line(10, 50, 30, 100), Line(150, 50, 30, 100), Line(80, 50, 30, 100), Line(10, 160, 30, 100),
        Line(150, 160, 30, 100), Line(80, 160, 30, 100), Line(10, 10, 170, 20)},
       {{6}, {1, 4}, {2, 5}, {0, 3}}},
      {"a row with wide gaps is no columns",
       {Line(10, 10, 60), Line(200, 10, 40), Line(400, 10, 40)},
       {{0, 1, 2}}},
      {"vertical lines set close together are one column",
       {Line(10, 50, 30, 200), Line(45, 50, 30, 200), Line(80, 50, 30, 200)},
       {{0, 1, 2}}},
  };
  // A heading or footer such as Line(100, 10, 350), spanning x 100 to 450 across the 250 to 310
  // gutter, is expected as a column of its own. In the touching case its bottom at y 34 lies 6 px
  // below the first lines' top at y 28, and it still comes first. In the vertical case the lines
  // at x 150, 80 and 10 are read in that order under the title.
  for (const auto& c : cases) {
    const Columns columns = SplitIntoColumns(c.boxes);
    EXPECT_EQ(Sorted(columns), c.columns) << c.name;
  }
}

// Gaps of 10 and 10 px, 25 and 25, or 10 then 20 between one line's bottom and the next one's top
// all stay one paragraph, while 10, 40, 10 starts a new one at the line at y 90. Numbering carries
// on from column to column. For the vertical lines the gaps are horizontal: 5, 5, then 20 px, and
// that last gap starts paragraph 1.
TEST(NumberParagraphsTest, GapsAndColumnsStartParagraphs) {
  using Numbers = std::vector<int>;
  const struct {
    const char* name;
    std::vector<std::vector<LayoutBox>> columns;
    Numbers numbers;
  } cases[] = {
      {"nothing", {}, {}},
      {"one line", {{Line(0, 0, 100)}}, {0}},
      {"lines evenly 10 px apart are one paragraph",
       {{Line(0, 0, 100), Line(0, 30, 100), Line(0, 60, 80)}},
       {0, 0, 0}},
      {"lines evenly 25 px apart too", {{Line(0, 0, 100), Line(0, 45, 100), Line(0, 90, 80)}}, {0, 0, 0}},
      {"10 px more than the closest lines is still one",
       {{Line(0, 0, 100), Line(0, 30, 100), Line(0, 70, 80)}},
       {0, 0, 0}},
      {"a blank line between starts one",
       {{Line(0, 0, 100), Line(0, 30, 100), Line(0, 90, 80), Line(0, 120, 80)}},
       {0, 0, 1, 1}},
      {"each column starts one",
       {{Line(0, 0, 100), Line(0, 30, 100)}, {Line(200, 0, 100), Line(200, 30, 100)}},
       {0, 0, 1, 1}},
      {"vertical lines right to left",
       {{Line(100, 0, 20, 100), Line(75, 0, 20, 100), Line(50, 0, 20, 100), Line(10, 0, 20, 100)}},
       {0, 0, 0, 1}},
  };
  // One number per line, in the order the columns and their lines are given.
  for (const auto& c : cases) {
    EXPECT_EQ(NumberParagraphs(c.columns), c.numbers) << c.name;
  }
}

// Words 20 px high in an engine's lines, `x` their left edge.
ReadWord Word(std::size_t line, std::string text, float x, float y, float width, float confidence = 0.9f) {
  // The box comes from Line, so each word is 20 px high and spans x to x + width; confidence
  // defaults to 0.9.
  return {.line = line, .text = std::move(text), .confidence = confidence, .box = Line(x, y, width)};
}

TEST(ArrangeWordsTest, CutsLinesReadAcrossColumns) {
  const struct {
    const char* name;
    std::vector<ReadWord> words;
    std::vector<std::string> lines;
    std::vector<int> paragraphs;
  } cases[] = {
      {"nothing", {}, {}, {}},
      {"one column keeps the engine's lines and blanks",
       {Word(0, "one", 10, 10, 40),
        Word(0, "line", 56, 10, 40),
        Word(1, "and", 10, 40, 40),
        Word(1, "中", 56, 40, 20),
        Word(1, "文", 80, 40, 20),
        Word(2, "第二行", 10, 70, 60),
        {.line = 2, .text = "line", .confidence = 0.9f, .box = Line(70, 70, 40), .blank_before = false}},
       {"one line", "and 中文", "第二行line"},
       {0, 0, 0}},
      // Rows across a 60 px gutter: the left column first.
      {"two columns read across",
       {Word(0, "Left", 10, 10, 60), Word(0, "one", 76, 10, 60), Word(0, "Right", 200, 10, 60),
        Word(0, "one", 266, 10, 60), Word(1, "Left", 10, 40, 60), Word(1, "two", 76, 40, 60),
        Word(1, "Right", 200, 40, 60), Word(1, "two", 266, 40, 60)},
       {"Left one", "Left two", "Right one", "Right two"},
       {0, 0, 1, 1}},
      // A wide gap in one line only is no column: the line stays whole, a
      // block of its own above the line that crosses its gap.
      {"a wide gap in one line",
       {Word(0, "Name:", 10, 10, 60), Word(0, "Li", 200, 10, 40),
        Word(1, "a long line below it", 10, 40, 300)},
       {"Name: Li", "a long line below it"},
       {0, 1}},
      {"words that normalise to nothing are left out", {Word(0, " ", 10, 10, 10)}, {}, {}},
  };
  // Only each line's text and paragraph number are compared here; the box and confidence are
  // checked by the next test.
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    std::vector<int> paragraphs;
    for (const RecognizedLine& line : ArrangeWords(c.words)) {
      lines.push_back(line.text);
      paragraphs.push_back(line.paragraph);
    }
    EXPECT_EQ(lines, c.lines) << c.name;
    EXPECT_EQ(paragraphs, c.paragraphs) << c.name;
  }
}

TEST(ArrangeWordsTest, LineBoxAroundItsWordsWithTheirMeanConfidence) {
  // Word a spans x 10 to 40 and y 10 to 30, word b spans x 46 to 76 and y 12 to 32, so the line
  // box runs from (10, 10) to (76, 32).
  const std::vector<RecognizedLine> lines =
      ArrangeWords(std::vector<ReadWord>{Word(0, "a", 10, 10, 30, 0.5f), Word(0, "b", 46, 12, 30, 1.0f)});
  ASSERT_EQ(lines.size(), 1u);
  // The mean of 0.5 and 1.0.
  EXPECT_FLOAT_EQ(lines[0].confidence, 0.75f);
  // Corners clockwise from the top left.
  const std::array<PagePoint, 4> box = {{{10, 10}, {76, 10}, {76, 32}, {10, 32}}};
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(lines[0].box[k].x, box[k].x) << k;
    EXPECT_EQ(lines[0].box[k].y, box[k].y) << k;
  }
}

TEST(BoundsOfTest, UprightRectangleAroundTheCorners) {
  // For a tilted quadrilateral the box takes the least x (8) and y (5) and the greatest x (110)
  // and y (35) over all four corners, even though each extreme comes from a different corner.
  const LayoutBox box = BoundsOf({{{10, 5}, {110, 15}, {108, 35}, {8, 25}}});
  EXPECT_EQ(box.left, 8);
  EXPECT_EQ(box.top, 5);
  EXPECT_EQ(box.right, 110);
  EXPECT_EQ(box.bottom, 35);
}

}  // namespace
}  // namespace ulvexocr
