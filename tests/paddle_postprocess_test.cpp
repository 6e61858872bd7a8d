// The PP-OCR engine's pure parts on synthetic input: CTC decoding, the key
// file, DB's boxes and unclip, reading order, line crops and model inputs.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "engine/paddle/ctc.h"
#include "engine/paddle/line_images.h"
#include "engine/paddle/page_lines.h"
#include "engine/paddle/page_orientation.h"
#include "engine/paddle/text_boxes.h"
#include "tests/support/rgb_mat.h"

namespace ulvexocr::paddle {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- CTC

const Charset& TestCharset() {
  static const Charset charset =
      Charset::FromCharacters({"a", "b", "f", "h", "i", "o", "s", "t", "I", ".", "中", "国"});
  return charset;
}

std::size_t ClassOf(std::string_view text) {
  const Charset& charset = TestCharset();
  for (std::size_t c = 0; c < charset.classes(); ++c) {
    if (charset.at(c) == text) return c;
  }
  ADD_FAILURE() << "no class " << text;
  return 0;
}

// Frames written as one token each: "-" is the blank, "_" the space class,
// anything else a character; "~" is a blank frame in which the space class
// comes second with 0.05, as where the recogniser drops a word gap, and "="
// one where it has only 0.005. Each frame's winner gets `value`, the rest
// share what remains.
std::vector<float> Logits(const std::vector<std::string>& frames, float value = 0.99f) {
  const std::size_t classes = TestCharset().classes(), space = TestCharset().space();
  std::vector<float> logits(frames.size() * classes, (1 - value) / static_cast<float>(classes - 1));
  for (std::size_t t = 0; t < frames.size(); ++t) {
    float* row = logits.data() + t * classes;
    if (frames[t] == "~" || frames[t] == "=") {
      std::fill_n(row, classes, 0.0f);
      row[space] = frames[t] == "~" ? 0.05f : 0.005f;
      row[0] = 1 - row[space];
      continue;
    }
    row[frames[t] == "-" ? 0 : frames[t] == "_" ? space : ClassOf(frames[t])] = value;
  }
  return logits;
}

TEST(CtcTest, DecodesGreedily) {
  const struct {
    const char* name;
    std::vector<std::string> frames;
    const char* text;
  } cases[] = {
      {"blanks dropped", {"-", "a", "-", "b", "-"}, "ab"},
      {"repeats merged", {"a", "a", "b", "b", "b"}, "ab"},
      {"a blank splits a repeat", {"a", "-", "a"}, "aa"},
      {"space class", {"a", "_", "b"}, "a b"},
      {"spaces trimmed and not doubled", {"_", "a", "_", "_", "-", "_", "b", "_"}, "a b"},
      {"only blanks", {"-", "-", "-"}, ""},
      {"CJK", {"中", "-", "中", "国", "国"}, "中中国"},
      {"dropped word gap restored",
       {"o", "-", "f", "-", "-", "~", "-", "t", "h", "-", "i", "s", "~"},
       "of this"},
      {"a faint space class is no gap", {"o", "-", "f", "=", "-", "t", "h", "=", "i", "s"}, "ofthis"},
      {"the model's own space kept single", {"o", "f", "~", "_", "~", "t", "h", "i", "s"}, "of this"},
      {"after a full stop", {"s", "o", ".", "~", "I", "t"}, "so. It"},
      {"not before punctuation", {"s", "o", "~", ".", "-"}, "so."},
      {"not between CJK and Latin", {"t", "o", "~", "中", "~", "a"}, "to中a"},
  };
  for (const auto& c : cases) {
    const std::vector<float> logits = Logits(c.frames);
    const DecodedLine line = DecodeCtc(logits, static_cast<int>(c.frames.size()),
                                       static_cast<int>(TestCharset().classes()), TestCharset());
    EXPECT_EQ(line.text, c.text) << c.name;
  }
}

TEST(CtcTest, ConfidenceIsTheMeanOfTheEmittedCharacters) {
  std::vector<float> logits = Logits({"a", "-", "b", "-"});
  const std::size_t classes = TestCharset().classes();
  logits[2 * classes + ClassOf("b")] = 0.5f;
  const DecodedLine line = DecodeCtc(logits, 4, static_cast<int>(classes), TestCharset());
  EXPECT_EQ(line.text, "ab");
  EXPECT_FLOAT_EQ(line.confidence, (0.99f + 0.5f) / 2);
  EXPECT_EQ(DecodeCtc(Logits({"-", "-"}), 2, static_cast<int>(classes), TestCharset()).confidence, 0);
}

TEST(CtcTest, MismatchedShapesDecodeToNothing) {
  const std::vector<float> logits = Logits({"a", "b"});
  const int classes = static_cast<int>(TestCharset().classes());
  EXPECT_EQ(DecodeCtc(logits, 2, classes, TestCharset()).text, "ab");
  EXPECT_EQ(DecodeCtc(logits, 3, classes, TestCharset()).text, "");
  EXPECT_EQ(DecodeCtc(std::span(logits).first(logits.size() - 1), 2, classes, TestCharset()).text, "");
  const Charset other = Charset::FromCharacters({"a"});
  EXPECT_EQ(DecodeCtc(std::span(logits).first(2 * other.classes()), 2, static_cast<int>(other.classes()),
                      TestCharset())
                .text,
            "");
}

// ---------------------------------------------------------------- key file

class CharsetLoadTest : public ::testing::Test {
 protected:
  CharsetLoadTest()
      : dir_(fs::temp_directory_path() / ("ulvexocr_charset_test_" + std::to_string(getpid()))) {
    fs::create_directories(dir_);
  }
  ~CharsetLoadTest() override { fs::remove_all(dir_); }

  fs::path Write(const std::string& name, const std::string& content) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  fs::path dir_;
};

TEST_F(CharsetLoadTest, ReadsOneCharacterPerLine) {
  for (const std::string content : {"中\n国\na", "中\r\n国\r\na\r\n"}) {
    const auto charset = Charset::Load(Write("keys.txt", content), 5);
    ASSERT_TRUE(charset.has_value()) << charset.error();
    EXPECT_EQ(charset->classes(), 5u);
    EXPECT_EQ(charset->at(0), "");
    EXPECT_EQ(charset->at(1), "中");
    EXPECT_EQ(charset->at(3), "a");
    EXPECT_EQ(charset->at(4), " ");
    EXPECT_EQ(charset->at(5), "");
  }
}

TEST_F(CharsetLoadTest, ErrorsNameTheFileAndTheFault) {
  const struct {
    const char* name;
    std::string content;  // empty: the file is not written
    std::size_t model_classes;
    std::vector<std::string> words;
  } cases[] = {
      {"missing.txt", "", 5, {"missing.txt", "No such file"}},
      {"", "", 5, {"no regular file"}},  // the test's folder
      {"few.txt", "a\nb\n", 6625, {"few.txt", "has 2 characters", "6625 classes", "needs 6623"}},
      {"many.txt", "a\nb\nc\nd\n", 5, {"many.txt", "has 4 characters", "5 classes", "needs 3"}},
      {"hole.txt", "a\n\nc\n", 5, {"hole.txt", "line 2", "empty"}},
      {"latin1.txt", "a\n\xe9\nc\n", 5, {"latin1.txt", "line 2", "UTF-8"}},
  };
  for (const auto& c : cases) {
    const fs::path path = c.content.empty() ? dir_ / c.name : Write(c.name, c.content);
    const auto charset = Charset::Load(path, c.model_classes);
    ASSERT_FALSE(charset.has_value()) << c.name;
    for (const std::string& word : c.words) {
      EXPECT_NE(charset.error().find(word), std::string::npos) << c.name << ": " << charset.error();
    }
  }
}

// ---------------------------------------------------------------- unclip

// A w × h rectangle turned by `degrees` about the origin, clockwise from
// top-left.
std::vector<Point> Rectangle(float w, float h, float degrees) {
  const double a = degrees * std::numbers::pi / 180;
  std::vector<Point> points;
  for (const auto& [x, y] : {std::pair{0.0f, 0.0f}, {w, 0.0f}, {w, h}, {0.0f, h}}) {
    points.push_back({static_cast<float>(x * std::cos(a) - y * std::sin(a)),
                      static_cast<float>(x * std::sin(a) + y * std::cos(a))});
  }
  return points;
}

TEST(UnclipTest, PushesKnownRectanglesOutByAreaTimesRatioOverPerimeter) {
  const struct {
    float w, h, ratio, degrees;
  } cases[] = {
      {100, 20, 1.6f, 0}, {10, 10, 1.5f, 0}, {40, 4, 2.0f, 0}, {100, 20, 1.6f, 30}, {50, 8, 1.6f, -75}};
  for (const auto& c : cases) {
    const double d = c.w * c.h * c.ratio / (2 * (c.w + c.h));
    const std::vector<Point> grown = Unclip(Rectangle(c.w, c.h, c.degrees), c.ratio);
    ASSERT_GE(grown.size(), 8u) << c.w << "x" << c.h;
    // Extents along the rectangle's own axes: the sides moved out by d.
    const double a = c.degrees * std::numbers::pi / 180;
    double min_u = 1e9, max_u = -1e9, min_v = 1e9, max_v = -1e9, twice_area = 0;
    for (std::size_t i = 0; i < grown.size(); ++i) {
      const Point p = grown[i], q = grown[(i + 1) % grown.size()];
      const double u = p.x * std::cos(a) + p.y * std::sin(a), v = -p.x * std::sin(a) + p.y * std::cos(a);
      min_u = std::min(min_u, u), max_u = std::max(max_u, u), min_v = std::min(min_v, v),
      max_v = std::max(max_v, v);
      twice_area += static_cast<double>(p.x) * q.y - static_cast<double>(q.x) * p.y;
    }
    EXPECT_NEAR(min_u, -d, 0.01) << c.w << "x" << c.h;
    EXPECT_NEAR(max_u, c.w + d, 0.01) << c.w << "x" << c.h;
    EXPECT_NEAR(min_v, -d, 0.01) << c.w << "x" << c.h;
    EXPECT_NEAR(max_v, c.h + d, 0.01) << c.w << "x" << c.h;
    // Round corners, not square ones: the area of a rectangle grown by d.
    const double area = c.w * c.h + 2 * d * (c.w + c.h) + std::numbers::pi * d * d;
    EXPECT_NEAR(std::abs(twice_area) / 2, area, area * 0.002) << c.w << "x" << c.h;
  }
}

TEST(UnclipTest, DegeneratePolygonsGiveNothing) {
  const std::vector<Point> line = {{0, 0}, {10, 0}, {20, 0}};
  EXPECT_TRUE(Unclip(line, 1.6f).empty());
  EXPECT_TRUE(Unclip(std::span(line).first(2), 1.6f).empty());
  EXPECT_TRUE(Unclip({}, 1.6f).empty());
  const std::vector<Point> huge = {{0, 0}, {1e16f, 0}, {1e16f, 1e16f}};
  EXPECT_TRUE(Unclip(huge, 1.6f).empty());
  const std::vector<Point> not_finite = {{0, 0}, {NAN, 0}, {10, 10}};
  EXPECT_TRUE(Unclip(not_finite, 1.6f).empty());
}

// ---------------------------------------------------------------- boxes from the map

TEST(FindTextBoxesTest, SyntheticMap) {
  constexpr int kWidth = 120, kHeight = 80;
  std::vector<float> map(kWidth * kHeight, 0.05f);
  const auto fill = [&](int x0, int y0, int w, int h, float value) {
    for (int y = y0; y < y0 + h; ++y) std::fill_n(map.begin() + y * kWidth + x0, w, value);
  };
  const struct { int x, y, w, h; } blobs[] = {{10, 10, 40, 10}, {20, 40, 60, 12}};
  for (const auto& b : blobs) fill(b.x, b.y, b.w, b.h, 0.9f);
  fill(90, 65, 20, 8, 0.4f);  // above the pixel threshold, below the box threshold

  std::vector<TextBox> boxes = FindTextBoxes(map, kWidth, kHeight, {});
  ASSERT_EQ(boxes.size(), 2u);
  std::sort(boxes.begin(), boxes.end(),
            [](const TextBox& a, const TextBox& b) { return a.corners[0].y < b.corners[0].y; });
  for (std::size_t i = 0; i < 2; ++i) {
    // The 2 × 2 dilation grows a w × h blob to the rectangle from (x, y) to
    // (x + w, y + h) through the outer pixels' centres; unclip adds d.
    const auto& b = blobs[i];
    const float d = b.w * b.h * 1.6f / (2.0f * (b.w + b.h));
    const Point expected[4] = {{b.x - d, b.y - d},
                               {b.x + b.w + d, b.y - d},
                               {b.x + b.w + d, b.y + b.h + d},
                               {b.x - d, b.y + b.h + d}};
    for (int k = 0; k < 4; ++k) {
      EXPECT_NEAR(boxes[i].corners[k].x, expected[k].x, 0.05) << "box " << i << " corner " << k;
      EXPECT_NEAR(boxes[i].corners[k].y, expected[k].y, 0.05) << "box " << i << " corner " << k;
    }
    // The score is the mean over the dilated region, one row and column wider.
    const float area = static_cast<float>(b.w * b.h), dilated = static_cast<float>((b.w + 1) * (b.h + 1));
    EXPECT_NEAR(boxes[i].score, (0.9f * area + 0.05f * (dilated - area)) / dilated, 1e-4);
  }

  DetectionSettings one;
  one.max_boxes = 1;
  EXPECT_EQ(FindTextBoxes(map, kWidth, kHeight, one).size(), 1u);
  DetectionSettings lenient;
  lenient.box_threshold = 0.3f;
  EXPECT_EQ(FindTextBoxes(map, kWidth, kHeight, lenient).size(), 3u);
}

TEST(FindTextBoxesTest, NothingFromEmptyOrMisfitMaps) {
  const std::vector<float> empty(64 * 32, 0.0f);
  EXPECT_TRUE(FindTextBoxes(empty, 64, 32, {}).empty());
  const std::vector<float> full(64 * 32, 1.0f);
  EXPECT_EQ(FindTextBoxes(full, 64, 32, {}).size(), 1u);
  EXPECT_TRUE(FindTextBoxes(full, 64, 31, {}).empty());
  EXPECT_TRUE(FindTextBoxes({}, 0, 0, {}).empty());
  // A speck of two pixels is below the smallest side.
  std::vector<float> speck(64 * 32, 0.0f);
  speck[10 * 64 + 10] = speck[10 * 64 + 11] = 1.0f;
  EXPECT_TRUE(FindTextBoxes(speck, 64, 32, {}).empty());
}

TEST(ScaleBoxesTest, ScalesAndClampsToTheSource) {
  std::vector<TextBox> boxes = {{{{{-4, 2}, {50, 2}, {50, 10}, {-4, 10}}}, 0.9f}};
  ScaleBoxes(boxes, 2.0f, 0.5f, 90, 40);
  const Point expected[4] = {{0, 1}, {90, 1}, {90, 5}, {0, 5}};
  for (int k = 0; k < 4; ++k) {
    EXPECT_FLOAT_EQ(boxes[0].corners[k].x, expected[k].x) << k;
    EXPECT_FLOAT_EQ(boxes[0].corners[k].y, expected[k].y) << k;
  }
  EXPECT_FLOAT_EQ(boxes[0].score, 0.9f);
}

// ---------------------------------------------------------------- reading order

// An axis-aligned box.
TextBox Box(float x, float y, float w, float h) {
  return {{{{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}}}};
}

// A w × h box whose left edge's midpoint is (x, y), turned by `degrees`
// (negative: rising to the right).
TextBox Slanted(float x, float y, float w, float h, float degrees) {
  const std::vector<Point> r = Rectangle(w, h, degrees);
  const double a = degrees * std::numbers::pi / 180;
  const float dx = static_cast<float>(x + h / 2 * std::sin(a)),
              dy = static_cast<float>(y - h / 2 * std::cos(a));
  TextBox box;
  for (int k = 0; k < 4; ++k) box.corners[k] = {r[k].x + dx, r[k].y + dy};
  return box;
}

// A box of a line rising 5° to the right whose left end is at height y.
TextBox Rising(float x, float y) {
  return Slanted(x, y - x * static_cast<float>(std::tan(5 * std::numbers::pi / 180)), 80, 20, -5);
}

TEST(ReadingOrderTest, LinesTopToBottomBoxesLeftToRight) {
  using Lines = std::vector<std::vector<std::size_t>>;
  const struct {
    const char* name;
    std::vector<TextBox> boxes;
    Lines lines;
  } cases[] = {
      {"nothing", {}, {}},
      {"two lines given shuffled",
       {Box(40, 52, 60, 20), Box(70, 12, 40, 20), Box(5, 50, 30, 20), Box(10, 10, 50, 20)},
       {{3, 1}, {2, 0}}},
      {"a comma on the baseline stays in its line",
       {Box(10, 10, 60, 20), Box(72, 24, 5, 8), Box(80, 10, 60, 20), Box(10, 40, 60, 20)},
       {{0, 1, 2}, {3}}},
      {"a narrow character opening a line stays in it",
       {Box(30, 10, 60, 20), Box(10, 8, 10, 24), Box(10, 40, 60, 20)},
       {{1, 0}, {2}}},
      // Columns 30 px wide and 120 px tall beneath a title, read right to left.
      {"vertical columns",
       {Box(10, 40, 30, 120), Box(90, 45, 30, 110), Box(50, 40, 30, 120), Box(10, 5, 110, 20)},
       {{3}, {1}, {2}, {0}}},
      {"stacked boxes are lines of their own",
       {Box(0, 60, 50, 20), Box(0, 30, 50, 20), Box(0, 0, 50, 20)},
       {{2}, {1}, {0}}},
      // Rising 5° with wide gaps: each box sits 14 px (more than half a
      // line) above its left neighbour and its line's last box higher than
      // the first box's top; the next line is 30 px lower.
      {"slightly skewed lines",
       {Rising(0, 100), Rising(160, 100), Rising(320, 100), Rising(0, 130), Rising(160, 130),
        Rising(320, 130)},
       {{0, 1, 2}, {3, 4, 5}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ArrangeInReadingOrder(c.boxes), c.lines) << c.name;
  }
}

TEST(ReadingOrderTest, BoxesApartByMoreThanATenthOfTheirHeight) {
  const struct {
    float gap;  // between the boxes, in heights of 20 px
    bool apart;
  } cases[] = {{-0.5f, false}, {0, false}, {0.05f, false}, {0.15f, true}, {1.0f, true}};
  for (const auto& c : cases) {
    const TextBox left = Box(0, 0, 100, 20), right = Box(100 + c.gap * 20, 1, 60, 20);
    EXPECT_EQ(BoxesApart(left, right), c.apart) << c.gap;
  }
}

// A two-column page cut into boxes as the detector finds them: the left
// column's first line in two pieces, a heading across both columns above.
TEST(LinesInReadingOrderTest, ColumnsOneAfterTheOtherWithTheirParagraphs) {
  const std::vector<TextBox> boxes = {
      Box(310, 50, 200, 20), Box(50, 50, 90, 20), Box(150, 50, 100, 20), Box(310, 80, 200, 20),
      Box(50, 80, 200, 20),  Box(50, 140, 200, 20), Box(100, 10, 350, 24)};
  const std::vector<std::string> texts = {"Right one", "Left", "one", "Right two", "Left two", "Left three",
                                          "Heading"};
  const std::vector<float> confidences = {0.9f, 0.8f, 0.6f, 0.9f, 0.9f, 0.9f, 1.0f};
  const std::vector<RecognizedLine> lines = LinesInReadingOrder(boxes, texts, confidences);

  std::vector<std::string> read;
  std::vector<int> paragraphs;
  for (const auto& line : lines) {
    read.push_back(line.text);
    paragraphs.push_back(line.paragraph);
  }
  EXPECT_EQ(read, (std::vector<std::string>{"Heading", "Left one", "Left two", "Left three", "Right one",
                                            "Right two"}));
  // "Left three", a blank line lower, starts a paragraph of its own.
  EXPECT_EQ(paragraphs, (std::vector<int>{0, 1, 1, 2, 3, 3}));
  ASSERT_EQ(lines.size(), 6u);
  // A line of two boxes spans from the first's left edge to the last's right.
  const RecognizedLine& joined = lines[1];
  EXPECT_FLOAT_EQ(joined.confidence, 0.7f);
  EXPECT_EQ(joined.box[0].x, 50);
  EXPECT_EQ(joined.box[0].y, 50);
  EXPECT_EQ(joined.box[1].x, 250);
  EXPECT_EQ(joined.box[2].x, 250);
  EXPECT_EQ(joined.box[2].y, 70);
  EXPECT_EQ(joined.box[3].x, 50);
}

TEST(LinesInReadingOrderTest, VerticalColumnsRightToLeftAndEmptyLinesLeftOut) {
  const std::vector<TextBox> boxes = {Box(10, 10, 30, 200), Box(150, 10, 30, 200), Box(80, 10, 30, 200),
                                      Box(220, 10, 30, 200)};
  const std::vector<std::string> texts = {"第三列", "第一列", "第二列", " "};
  const std::vector<float> confidences = {0.9f, 0.9f, 0.9f, 0.9f};
  std::vector<std::string> read;
  for (const auto& line : LinesInReadingOrder(boxes, texts, confidences)) read.push_back(line.text);
  EXPECT_EQ(read, (std::vector<std::string>{"第一列", "第二列", "第三列"}));
  EXPECT_TRUE(LinesInReadingOrder({}, {}, {}).empty());
}

// A pixel marked on a 7 × 4 page, found again after TurnImage: the box
// around it on the turned page goes back around the pixel on the page.
TEST(TurnBoxesBackTest, UndoesEachTurnOfTurnImage) {
  const struct {
    const char* name;
    PageTurn turn;
  } cases[] = {{"none", PageTurn::kNone},
               {"clockwise", PageTurn::kClockwise},
               {"half", PageTurn::kHalf},
               {"counter-clockwise", PageTurn::kCounterClockwise}};
  const cv::Vec3b kMark(255, 0, 0);
  for (const auto& c : cases) {
    cv::Mat page = cv::Mat::zeros(4, 7, CV_8UC3);
    page.at<cv::Vec3b>(1, 5) = kMark;  // row 1, column 5
    const cv::Mat turned = MatOf(TurnImage(RgbOf(page), c.turn));
    cv::Point found(-1, -1);
    for (int y = 0; y < turned.rows; ++y) {
      for (int x = 0; x < turned.cols; ++x) {
        if (turned.at<cv::Vec3b>(y, x) == kMark) found = {x, y};
      }
    }
    ASSERT_NE(found.x, -1) << c.name;
    // The pixel's own square, corners clockwise from its top-left.
    const auto fx = static_cast<float>(found.x), fy = static_cast<float>(found.y);
    RecognizedPage read{.width = 7,
                        .height = 4,
                        .lines = {{.text = "x", .box = {{{fx, fy}, {fx + 1, fy}, {fx + 1, fy + 1}, {fx, fy + 1}}}}}};
    TurnBoxesBack(read, c.turn);
    float cx = 0, cy = 0;
    for (const PagePoint& p : read.lines[0].box) {
      cx += p.x / 4;
      cy += p.y / 4;
    }
    EXPECT_FLOAT_EQ(cx, 5.5f) << c.name;
    EXPECT_FLOAT_EQ(cy, 1.5f) << c.name;
    EXPECT_EQ(read.width, 7);
    EXPECT_EQ(read.height, 4);
  }
}

// ---------------------------------------------------------------- line images

const cv::Vec3b kRed(255, 0, 0), kBlue(0, 0, 255);

bool Near(cv::Vec3b a, cv::Vec3b b) { return cv::norm(cv::Vec3i(a) - cv::Vec3i(b), cv::NORM_INF) <= 40; }

// A black image with the box painted red in its first half and blue in its
// second: the halves split the top edge (corner 0 to 1), or for a column
// the left edge (corner 0 to 3), so that red comes first in reading order.
cv::Mat TwoColouredBox(const TextBox& box, bool column) {
  cv::Mat image(200, 200, CV_8UC3, cv::Scalar(0, 0, 0));
  const auto at = [&](int k) { return cv::Point(cvRound(box.corners[k].x), cvRound(box.corners[k].y)); };
  const auto middle = [&](int a, int b) { return (at(a) + at(b)) / 2; };
  const std::vector<cv::Point> red = column ? std::vector{at(0), at(1), middle(1, 2), middle(0, 3)}
                                            : std::vector{at(0), middle(0, 1), middle(3, 2), at(3)};
  const std::vector<cv::Point> blue = column ? std::vector{middle(0, 3), middle(1, 2), at(2), at(3)}
                                             : std::vector{middle(0, 1), at(1), at(2), middle(3, 2)};
  cv::fillConvexPoly(image, red, cv::Scalar(kRed));
  cv::fillConvexPoly(image, blue, cv::Scalar(kBlue));
  return image;
}

TEST(CropLineTest, StraightensRotatedQuadsAndTurnsColumns) {
  const struct {
    const char* name;
    TextBox box;
    bool column;
    int width, height;  // of the crop
  } cases[] = {
      {"turned 30°", Slanted(40, 60, 100, 30, 30), false, 100, 30},
      {"turned -20°", Slanted(40, 120, 120, 24, -20), false, 120, 24},
      {"a column turned so that its top comes first", Box(80, 20, 30, 120), true, 120, 30},
      {"not tall enough to turn", Box(80, 20, 30, 40), false, 30, 40},
  };
  for (const auto& c : cases) {
    const cv::Mat line = MatOf(CropLine(RgbOf(TwoColouredBox(c.box, c.column)), c.box));
    ASSERT_FALSE(line.empty()) << c.name;
    EXPECT_NEAR(line.cols, c.width, 1) << c.name;
    EXPECT_NEAR(line.rows, c.height, 1) << c.name;
    EXPECT_TRUE(Near(line.at<cv::Vec3b>(line.rows / 2, line.cols / 4), kRed)) << c.name;
    EXPECT_TRUE(Near(line.at<cv::Vec3b>(line.rows / 2, line.cols * 3 / 4), kBlue)) << c.name;
  }
  EXPECT_TRUE(CropLine(RgbImage(), Box(0, 0, 10, 10)).empty());
  EXPECT_TRUE(CropLine(RgbOf(TwoColouredBox(Box(10, 10, 20, 20), false)), Box(10, 10, 0, 0)).empty());
}

// A region of the detector's map tilted by `degrees`, found, cropped and
// read: a column must stay a column (top first) and a line a line (left
// end first) for tilts up to 45°, whichever corner lies furthest left.
TEST(CropLineTest, DetectedTiltedColumnsAndLinesReadInTheirDirection) {
  constexpr int kSide = 300;
  const struct {
    float w, h, degrees;
    bool column;
  } cases[] = {
      {20, 200, 0, true},    {20, 200, 15, true},  {20, 200, -15, true},  {20, 200, 30, true},
      {20, 200, -30, true},  {20, 200, 40, true},  {20, 200, -40, true},  {200, 20, 5, false},
      {200, 20, -5, false},  {200, 20, 15, false}, {200, 20, -15, false}, {200, 20, 30, false},
      {200, 20, -30, false}, {200, 20, 40, false}, {200, 20, -40, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " at " << c.degrees << "°");
    // The rectangle centred in the map, its corners clockwise from the
    // top-left one of its own frame.
    std::vector<Point> corners = Rectangle(c.w, c.h, c.degrees);
    const Point centre = {(corners[0].x + corners[2].x) / 2, (corners[0].y + corners[2].y) / 2};
    std::vector<cv::Point> outline;
    for (Point& p : corners) {
      p = {p.x - centre.x + kSide / 2, p.y - centre.y + kSide / 2};
      outline.emplace_back(cvRound(p.x), cvRound(p.y));
    }
    cv::Mat map = cv::Mat::zeros(kSide, kSide, CV_32FC1);
    cv::fillConvexPoly(map, outline, cv::Scalar(1.0));
    const std::vector<TextBox> boxes =
        FindTextBoxes({map.ptr<float>(), static_cast<std::size_t>(kSide) * kSide}, kSide, kSide, {});
    ASSERT_EQ(boxes.size(), 1u);
    const TextBox& box = boxes[0];
    EXPECT_EQ(IsColumn(box), c.column);
    // Each corner of the grown box lies next to the same corner of the region.
    for (std::size_t k = 0; k < 4; ++k) {
      const auto distance = [&](const Point& p) {
        return std::hypot(p.x - box.corners[k].x, p.y - box.corners[k].y);
      };
      const auto nearest = std::min_element(corners.begin(), corners.end(),
                                            [&](Point a, Point b) { return distance(a) < distance(b); });
      EXPECT_EQ(nearest - corners.begin(), static_cast<std::ptrdiff_t>(k)) << "corner " << k;
    }

    // The region's first half in reading order red, its second blue.
    const auto at = [&](int k) { return outline[k]; };
    const auto middle = [&](int a, int b) { return (at(a) + at(b)) / 2; };
    cv::Mat image(kSide, kSide, CV_8UC3, cv::Scalar(0, 0, 0));
    cv::fillConvexPoly(image,
                       c.column ? std::vector{at(0), at(1), middle(1, 2), middle(0, 3)}
                                : std::vector{at(0), middle(0, 1), middle(3, 2), at(3)},
                       cv::Scalar(kRed));
    cv::fillConvexPoly(image,
                       c.column ? std::vector{middle(0, 3), middle(1, 2), at(2), at(3)}
                                : std::vector{middle(0, 1), at(1), at(2), middle(3, 2)},
                       cv::Scalar(kBlue));
    const cv::Mat line = MatOf(CropLine(RgbOf(image), box));
    ASSERT_FALSE(line.empty());
    // Read along its length: the crop is wide, the unclip added to each side
    // (of a region that the rasterised outline and the dilation make two
    // pixels or so larger).
    const float grown = c.w * c.h * 1.6f / (c.w + c.h);
    EXPECT_NEAR(line.cols, std::max(c.w, c.h) + grown, 8);
    EXPECT_NEAR(line.rows, std::min(c.w, c.h) + grown, 8);
    EXPECT_TRUE(Near(line.at<cv::Vec3b>(line.rows / 2, line.cols / 4), kRed));
    EXPECT_TRUE(Near(line.at<cv::Vec3b>(line.rows / 2, line.cols * 3 / 4), kBlue));
  }
}

TEST(DetectorInputTest, SidesAreMultiplesOf32WithinTheLimits) {
  const struct {
    int width, height, max_side, input_width, input_height;
  } cases[] = {
      {640, 480, 960, 640, 480}, {1000, 700, 960, 960, 672}, {4000, 3000, 960, 960, 736},
      {100, 100, 960, 96, 96},   {65, 11, 960, 384, 64},     {50, 40, 960, 96, 64},
      {3000, 20, 960, 960, 32},  {300, 200, 100, 96, 64},    {20, 3000, 1280, 32, 1280},
  };
  for (const auto& c : cases) {
    const cv::Mat image(c.height, c.width, CV_8UC3, cv::Scalar(255, 0, 0));
    const DetectorInput input = MakeDetectorInput(RgbOf(image), c.max_side);
    EXPECT_EQ(input.width, c.input_width) << c.width << "x" << c.height << " max " << c.max_side;
    EXPECT_EQ(input.height, c.input_height) << c.width << "x" << c.height << " max " << c.max_side;
    EXPECT_FLOAT_EQ(input.scale_x, static_cast<float>(c.width) / c.input_width);
    EXPECT_FLOAT_EQ(input.scale_y, static_cast<float>(c.height) / c.input_height);
    ASSERT_EQ(input.tensor.size(), 3u * input.width * input.height);
  }
}

TEST(DetectorInputTest, NormalisesPureRedInBgrOrder) {
  const DetectorInput input = MakeDetectorInput(RgbOf(cv::Mat(64, 64, CV_8UC3, cv::Scalar(255, 0, 0))), 960);
  const std::size_t plane = 64 * 64;
  ASSERT_EQ(input.tensor.size(), 3 * plane);
  EXPECT_NEAR(input.tensor[0], (0 - 0.406f) / 0.225f, 1e-5);          // blue
  EXPECT_NEAR(input.tensor[plane], (0 - 0.456f) / 0.224f, 1e-5);      // green
  EXPECT_NEAR(input.tensor[2 * plane], (1 - 0.485f) / 0.229f, 1e-5);  // red
  EXPECT_EQ(MakeDetectorInput(RgbImage(), 960).width, 0);
}

TEST(RecognizerInputTest, LinesAt48PxPaddedToTheWidest) {
  const std::vector<RgbImage> lines = {RgbOf(cv::Mat(24, 100, CV_8UC3, cv::Scalar(255, 255, 255))),
                                       RgbOf(cv::Mat(48, 30, CV_8UC3, cv::Scalar(0, 0, 255))), RgbImage(),
                                       RgbOf(cv::Mat(10, 1000, CV_8UC3, cv::Scalar(0, 0, 0)))};
  const auto at = [](const std::vector<float>& t, int width, int image, int channel, int y, int x) {
    return t[((static_cast<std::size_t>(image) * 3 + channel) * kLineHeight + y) * width + x];
  };

  const RecognizerBatch batch = MakeRecognizerBatch(lines, 320);
  EXPECT_EQ(batch.count, 4);
  EXPECT_EQ(batch.width, 320);  // the 1000 × 10 line, limited
  ASSERT_EQ(batch.tensor.size(), 4u * 3 * kLineHeight * 320);
  EXPECT_FLOAT_EQ(at(batch.tensor, 320, 0, 0, 10, 199), 1.0f);  // white, 200 wide
  EXPECT_FLOAT_EQ(at(batch.tensor, 320, 0, 0, 10, 200), 0.0f);
  EXPECT_FLOAT_EQ(at(batch.tensor, 320, 1, 0, 47, 29), 1.0f);  // blue in channel 0
  EXPECT_FLOAT_EQ(at(batch.tensor, 320, 1, 2, 47, 29), -1.0f);
  EXPECT_FLOAT_EQ(at(batch.tensor, 320, 1, 0, 47, 30), 0.0f);
  EXPECT_FLOAT_EQ(at(batch.tensor, 320, 2, 1, 20, 0), 0.0f);  // the empty line is padding
  EXPECT_FLOAT_EQ(at(batch.tensor, 320, 3, 1, 20, 319), -1.0f);

  const RecognizerBatch narrow = MakeRecognizerBatch(std::span(lines).first(2), 320);
  EXPECT_EQ(narrow.width, 200);

  const std::vector<float> classifier = MakeClassifierInput(lines);
  ASSERT_EQ(classifier.size(), 4u * 3 * kLineHeight * kClassifierWidth);
  EXPECT_FLOAT_EQ(at(classifier, kClassifierWidth, 0, 2, 0, 191), 1.0f);  // 200 wide, cut to 192
  EXPECT_FLOAT_EQ(at(classifier, kClassifierWidth, 1, 0, 0, 29), 1.0f);
  EXPECT_FLOAT_EQ(at(classifier, kClassifierWidth, 1, 0, 0, 30), 0.0f);
}

// Runs of lines sorted by width: bounded by count and by padded columns, a
// line too wide for the bound alone, every line in exactly one run.
TEST(RecognitionBatchTest, RunsBoundedByLinesAndPaddedColumns) {
  const struct {
    const char* name;
    std::vector<double> widths;
    std::size_t max_lines;
    double max_columns;
    std::vector<std::size_t> ends;
  } cases[] = {
      {"no lines", {}, 6, 800, {}},
      {"one line", {300}, 6, 800, {1}},
      {"short lines fill a run up to the count", {50, 60, 70, 80, 90, 100, 110}, 6, 800, {6, 7}},
      {"padded to the widest, not summed", {100, 100, 400}, 6, 800, {2, 3}},
      {"exactly at the bound", {200, 200, 200, 200}, 6, 800, {4}},
      {"a line wider than the bound runs alone", {100, 900, 3200}, 6, 800, {1, 2, 3}},
      {"long lines one by one", {700, 750, 790}, 6, 800, {1, 2, 3}},
      {"a count of one", {10, 20}, 1, 800, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RecognitionBatchEnds(c.widths, c.max_lines, c.max_columns), c.ends);
  }
}

}  // namespace
}  // namespace ulvexocr::paddle
