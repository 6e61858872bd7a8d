// Which way up a page stands: the decisions as tables without a model, and
// pages turned every way read with the models of the build tree.
#include "engine/paddle/page_orientation.h"

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#include <QImage>
#include <QPainter>
#include <atomic>
#include <filesystem>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "engine/image.h"
#include "engine/paddle/paddle_engine.h"
#include "engine/paddle/paddle_reader.h"
#include "engine/paddle/page_turn.h"
#include "engine/paddle/pix_image.h"
#include "tests/support/rgb_mat.h"
#include "tests/support/test_images.h"

namespace ulvexocr::paddle {
namespace {

// An axis-aligned box, corners clockwise from top-left.
TextBox Box(float x, float y, float width, float height) {
  return {.corners = {Point{x, y}, Point{x + width, y}, Point{x + width, y + height}, Point{x, y + height}},
          .score = 0.9f};
}

// The cases require columns to strictly outnumber lines. Two of each gives false, and the nearly
// square 30 by 32 boxes count as neither kind, so a single column among three of them still
// decides the page.
TEST(RunsVerticallyTest, ColumnsMustOutnumberLines) {
  const TextBox line = Box(0, 0, 300, 30), column = Box(0, 0, 30, 300), square = Box(0, 0, 30, 32);
  const struct {
    const char* name;
    std::vector<TextBox> boxes;
    bool vertical;
  } cases[] = {
      {"no boxes", {}, false},
      {"lines", {line, line, line}, false},
      {"columns", {column, column}, true},
      {"one column among single characters", {column, square, square, square}, true},
      {"as many columns as lines", {column, line, column, line}, false},
      {"a page of lines with a tall stamp", {line, line, line, column}, false},
  };
  // SCOPED_TRACE attaches each case's name to any failure inside the loop, so a failing row can be
  // told apart from the others.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunsVertically(c.boxes), c.vertical);
  }
}

TEST(LongestBoxesTest, PicksTheLongestOfTheAskedKind) {
  const std::vector<TextBox> boxes = {Box(0, 0, 100, 20), Box(0, 0, 20, 300), Box(0, 0, 400, 20),
                                      Box(0, 0, 20, 100), Box(0, 0, 250, 20)};
  // The horizontal boxes are index 0 (100 wide), 2 (400) and 4 (250). Asking for two gives 2 then
  // 4, longest first.
  EXPECT_EQ(LongestBoxes(boxes, 2, false), (std::vector<std::size_t>{2, 4}));
  // Asking for four when only three horizontal boxes exist returns all three, still ordered by
  // length, with nothing added.
  EXPECT_EQ(LongestBoxes(boxes, 4, false), (std::vector<std::size_t>{2, 4, 0}));
  // Vertical boxes are ranked by height: index 1 (300 tall) comes before index 3 (100 tall). The
  // horizontal boxes are left out.
  EXPECT_EQ(LongestBoxes(boxes, 4, true), (std::vector<std::size_t>{1, 3}));
  // A count of zero yields an empty result even though matching boxes exist.
  EXPECT_TRUE(LongestBoxes(boxes, 0, true).empty());
}

// Readings as the models gave them on rendered pages and on
// tests/data/photos/text_vertical_words.png.
const ColumnReadings kVertical = {.as_cropped = {"有是是非非之士師也", 0.99f},
                                  .turned = {"", 0},
                                  .relaid = {"—有是是非非之士師也一", 0.92f}};
// All three readings are filled here. The test below expects two such columns to come out as
// kCounterClockwise.
const ColumnReadings kTurnedClockwise = {.as_cropped = {"The quick brown fox jumps over the lazy dog", 0.97f},
                                         .turned = {"op ze u ao sduno xo u mo b au", 0.51f},
                                         .relaid = {"⊥uabn!quＭudxlｎｕdsoΛaiualezkpob", 0.66f}};
// Here the turned reading is empty and the relaid one scores only 0.22. Against the 0.999 as
// cropped, the test still expects a single such column to give kCounterClockwise.
const ColumnReadings kTurnedClockwiseChinese = {.as_cropped = {"请在截止日期前提交申请材料", 0.999f},
                                                .turned = {"", 0},
                                                .relaid = {"升乐日奥普电料楼", 0.22f}};
// The turned reading at 0.9996 far outscores the 0.55 as cropped. The test pairs this column with
// the kClockwise answer.
const ColumnReadings kTurnedCounterClockwise = {.as_cropped = {"墨业", 0.55f},
                                                .turned = {"本机识别文字不需要联网", 0.9996f},
                                                .relaid = {"网联要需不字文』另识机本", 0.95f}};
// Every reading here is short and scores at most 0.4. The "noise does not vote" case expects such
// columns to be left out of the count.
const ColumnReadings kNoise = {.as_cropped = {"一", 0.3f}, .turned = {"", 0}, .relaid = {"十", 0.4f}};
// The relaid reading is left default-constructed, so there is no relaid text to compare. The test
// expects such columns to abstain.
const ColumnReadings kNoGlyphs = {.as_cropped = {"请在截止日期", 0.95f}, .turned = {"", 0}, .relaid = {}};

// The expected turn is always the opposite of the way the case says the page was turned. A tie, a
// vote of only noise or abstaining columns, and an empty list all keep the page at kNone.
TEST(TurnOfColumnsTest, VotesOfTheSampledColumns) {
  const struct {
    const char* name;
    std::vector<ColumnReadings> columns;
    PageTurn turn;
  } cases[] = {
      {"vertical writing", {kVertical, kVertical, kVertical}, PageTurn::kNone},
      {"page turned clockwise", {kTurnedClockwise, kTurnedClockwise}, PageTurn::kCounterClockwise},
      {"Chinese page turned clockwise", {kTurnedClockwiseChinese}, PageTurn::kCounterClockwise},
      {"page turned counter-clockwise",
       {kTurnedCounterClockwise, kTurnedCounterClockwise},
       PageTurn::kClockwise},
      {"majority", {kTurnedClockwise, kTurnedClockwise, kVertical}, PageTurn::kCounterClockwise},
      {"a tie keeps the page", {kTurnedClockwise, kVertical}, PageTurn::kNone},
      {"noise does not vote", {kNoise, kNoise, kTurnedClockwise}, PageTurn::kCounterClockwise},
      {"only noise", {kNoise, kNoise}, PageTurn::kNone},
      {"glyphs not told apart abstain", {kNoGlyphs, kNoGlyphs}, PageTurn::kNone},
      {"no columns", {}, PageTurn::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TurnOfColumns(c.columns), c.turn);
  }
}

// In each pair, the test treats the second reading as the turned one. The cases need it to win on
// more than half the lines: three of four gives true, two of four gives false. In the `unsure`
// pair the second reading wins, but at 0.45 it is expected not to count.
TEST(UpsideDownTest, TurnedReadingsMustWinMostLines) {
  const LineReadings turned = {{"op rzel aun lao", 0.70f}, {"The quick brown fox", 0.999f}};
  const LineReadings upright = {{"The quick brown fox", 0.999f}, {"xoj umoiq", 0.4f}};
  const LineReadings unsure = {{"xoj", 0.2f}, {"fox", 0.45f}};
  const LineReadings not_turned = {{"The quick", 0.98f}, {}};
  const struct {
    const char* name;
    std::vector<LineReadings> lines;
    bool upside_down;
  } cases[] = {
      {"all turned", {turned, turned, turned, turned}, true},
      {"one line turned", {turned}, true},
      {"three of four", {turned, turned, turned, upright}, true},
      {"half", {turned, turned, upright, not_turned}, false},
      {"upright", {upright, not_turned}, false},
      {"turned readings too unsure", {unsure, unsure}, false},
      {"no lines", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UpsideDown(c.lines), c.upside_down);
  }
}

// A column 20 pixels wide with ink in the given row ranges, in `ink` on
// `paper`.
cv::Mat Column(std::vector<std::pair<int, int>> rows, int height, cv::Vec3b ink, cv::Vec3b paper) {
  cv::Mat column(height, 20, CV_8UC3, paper);
  // Each row range is top inclusive and bottom exclusive. Ink spans x 2 to 17, leaving two pixels
  // of paper at each side of the column.
  for (const auto& [top, bottom] : rows) column(cv::Rect(2, top, 16, bottom - top)).setTo(ink);
  return column;
}

// The runs of ink columns across the relaid image: one per glyph.
int GlyphsAcross(const cv::Mat& relaid, cv::Vec3b paper) {
  int glyphs = 0;
  bool inside = false;
  for (int x = 0; x < relaid.cols; ++x) {
    bool inked = false;
    // A column of the image counts as inked as soon as one pixel differs from the exact paper
    // colour. Any tint therefore counts as ink.
    for (int y = 0; y < relaid.rows && !inked; ++y) inked = relaid.at<cv::Vec3b>(y, x) != paper;
    // A glyph is counted where a run of inked columns begins, that is, where an inked column
    // follows a paper one or the left edge.
    if (inked && !inside) ++glyphs;
    inside = inked;
  }
  return glyphs;
}

// A case whose expected count is 0 must give an empty image. This covers no ink at all and also a
// column holding a single glyph.
TEST(RelayGlyphsTest, LaysTheGlyphsOfAColumnAcross) {
  const cv::Vec3b black(0, 0, 0), white(255, 255, 255);
  const struct {
    const char* name;
    std::vector<std::pair<int, int>> rows;
    cv::Vec3b ink, paper;
    int glyphs;  // 0: no image
  } cases[] = {
      {"three glyphs", {{5, 21}, {40, 56}, {75, 91}}, black, white, 3},
      {"light text on dark", {{5, 21}, {40, 56}, {75, 91}}, white, black, 3},
      {"a glyph with a gap inside is one", {{5, 9}, {17, 21}, {40, 56}}, black, white, 2},
      {"one glyph", {{40, 56}}, black, white, 0},
      {"no ink", {}, black, white, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The column is 100 rows high. It is converted to an RgbImage, relaid, and converted back so
    // its pixels can be scanned.
    const cv::Mat relaid = MatOf(RelayGlyphs(RgbOf(Column(c.rows, 100, c.ink, c.paper))));
    if (c.glyphs == 0) {
      EXPECT_TRUE(relaid.empty());
      continue;
    }
    ASSERT_FALSE(relaid.empty());
    // After relaying, the glyphs must lie side by side, so the image is wider than it is tall.
    EXPECT_GT(relaid.cols, relaid.rows);
    // Relaid, the inner gap of a two-piece glyph stays inside one run of
    // rows, so it is counted across as a single glyph.
    EXPECT_EQ(GlyphsAcross(relaid, c.paper), c.glyphs);
  }
  // A default RgbImage, with no size and no pixels, also yields an empty result.
  EXPECT_TRUE(RelayGlyphs(RgbImage()).empty());
}

TEST(TurnImageTest, TurnsAsNamed) {
  // 2 × 1: the left pixel 1, the right 2.
  RgbImage image(2, 1);
  // There are three bytes per pixel. After a clockwise quarter turn the left pixel lands on top. A
  // half turn or a counter-clockwise turn puts the right pixel first.
  image.pixels = {1, 1, 1, 2, 2, 2};
  const struct {
    PageTurn turn;
    int width, height;
    std::uint8_t first;  // the value of the top-left pixel afterwards
  } cases[] = {
      {PageTurn::kNone, 2, 1, 1},
      {PageTurn::kClockwise, 1, 2, 1},
      {PageTurn::kHalf, 2, 1, 2},
      {PageTurn::kCounterClockwise, 1, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.turn));
    const RgbImage turned = TurnImage(image, c.turn);
    EXPECT_EQ(turned.width, c.width);
    EXPECT_EQ(turned.height, c.height);
    EXPECT_EQ(turned.pixels[0], c.first);
  }
}

// With the models: pages turned every way read as upright, vertical
// columns stay columns.

const std::filesystem::path kModels = ULVEXOCR_BIN_DIR "/../share/ulvexocr/models";
// Both paths resolve relative to the build's binary directory. When either file is absent, every
// test of the fixture is skipped rather than failed.
const std::filesystem::path kRuntime = ULVEXOCR_BIN_DIR "/../lib/ulvexocr/libonnxruntime.so.1";

class TurnedPageTest : public ::testing::Test {
 protected:
  // The models load once for the whole suite. If a file is missing, the method returns early,
  // `models_` stays null, and SetUp skips each test. A load that fails with the files present is a
  // hard failure.
  static void SetUpTestSuite() {
    const PaddleFiles files = PaddleFilesIn(kModels, kRuntime);
    if (FirstMissingFile(files)) return;
    auto loaded = PaddleModels::Load(files, {});
    ASSERT_TRUE(loaded) << loaded.error().message();
    // The shared pointer is held through a heap-allocated static so it outlives each test.
    // TearDownTestSuite deletes it and sets it back to null.
    models_ = new std::shared_ptr<const PaddleModels>(*loaded);
  }
  static void TearDownTestSuite() {
    delete models_;
    models_ = nullptr;
  }
  void SetUp() override {
    if (models_ == nullptr) GTEST_SKIP() << "no PP-OCR models and ONNX Runtime in the build tree";
  }

  // The QImage is encoded to PNG in memory and decoded by Leptonica. If decoding fails, the PixPtr
  // is null, which the callers check with ASSERT_TRUE.
  static PixPtr PixOf(const QImage& image) {
    const Bytes png = testing::EncodeImage(image, "PNG");
    return PixPtr(pixReadMem(png.data(), png.size()));
  }
  // Each call builds a fresh engine on the shared models, with a two-minute limit and a stop flag
  // that is never set. A failed recognition is recorded as a non-fatal failure and returns no
  // lines, so the caller's comparison fails too.
  std::vector<std::string> Read(const Pix& pix) {
    PaddleEngine engine(*models_);
    const std::atomic<bool> stop{false};
    auto lines = engine.Recognize(pix, std::chrono::minutes(2), stop);
    EXPECT_TRUE(lines);
    return lines ? *lines : std::vector<std::string>{};
  }

  static std::shared_ptr<const PaddleModels>* models_;
};
std::shared_ptr<const PaddleModels>* TurnedPageTest::models_ = nullptr;

const std::vector<std::string> kEnglish = {"The quick brown fox jumps over the lazy dog",
                                           "Please send the report before Friday noon",
                                           "Recognition runs offline on this machine"};
const std::vector<std::string> kChinese = {"今天下午三点在会议室开会", "请在截止日期前提交申请材料",
                                           "本机识别文字不需要联网"};

TEST_F(TurnedPageTest, ReadsPagesTurnedEveryWay) {
  const struct {
    const char* name;
    const std::vector<std::string>& lines;
    testing::TextLayout layout;
  } pages[] = {
      {"English",
       kEnglish,
       {.family = "DejaVu Sans", .pixel_size = 24, .margin = 30, .line_step_percent = 160}},
      {"Chinese",
       kChinese,
       {.family = "Noto Sans CJK SC", .pixel_size = 28, .margin = 30, .line_step_percent = 160}},
  };
  for (const auto& page : pages) {
    const QImage upright = testing::RenderLines(page.lines, page.layout);
    // Each page is rendered upright once and then turned clockwise by each angle. Every turned
    // page must read back exactly the upright lines, in the same order.
    for (const int degrees : {0, 90, 180, 270}) {
      SCOPED_TRACE(std::string(page.name) + " turned by " + std::to_string(degrees));
      const PixPtr pix = PixOf(testing::TurnedClockwise(upright, degrees));
      ASSERT_TRUE(pix);
      EXPECT_EQ(Read(*pix), page.lines);
    }
  }
}

// PaddleReader, the entry both systems share: images it cannot read are
// refused, and a set stop flag ends it before the models run.
TEST_F(TurnedPageTest, ReaderRefusesBrokenImagesAndStops) {
  PaddleReader reader(*models_);
  // A 40 by 20 image needs 2400 bytes at three per pixel, but only 100 are kept.
  RgbImage short_of_pixels(40, 20);
  short_of_pixels.pixels.resize(100);
  // This image has 30 bytes of pixels but a default size.
  RgbImage no_size;
  no_size.pixels.assign(30, 0);
  const RgbImage empty;
  const struct {
    const char* name;
    const RgbImage& image;
  } broken[] = {{"empty", empty}, {"fewer pixels than its size", short_of_pixels}, {"no size", no_size}};
  // The `go` flag is never set, so the broken images must fail as kFailed rather than kStopped.
  const std::atomic<bool> go{false}, stopped{true};
  for (const auto& c : broken) {
    SCOPED_TRACE(c.name);
    const auto read = reader.Read(c.image, std::chrono::minutes(1), go);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), RecognitionFailure::kFailed);
  }
  // The 64 by 32 image has valid dimensions, but the stop flag is already set, so the read must
  // end as kStopped.
  const auto read = reader.Read(RgbImage(64, 32), std::chrono::minutes(1), stopped);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), RecognitionFailure::kStopped);
}

// Lines stored upside down on an upright page (a label pasted turned): the
// page is not turned, but each such line is, short ones too, while the wide
// lines read with confidence are not asked about.
TEST_F(TurnedPageTest, TurnsUpsideDownLinesOfAnUprightPage) {
  const testing::TextLayout layout{
      .family = "Noto Sans CJK SC", .pixel_size = 24, .margin = 30, .line_step_percent = 160};
  const QImage upright = testing::RenderLines(kEnglish, layout);
  const std::vector<std::string> turned_lines = {"请在截止日期前提交申请材料", "2026", "设置"};
  // The three lines are rendered upright in the same layout and then turned by 180 degrees as one
  // block.
  const QImage turned = testing::TurnedClockwise(testing::RenderLines(turned_lines, layout), 180);
  // The page is as wide as the wider block and as tall as both together. The white fill leaves any
  // uncovered strip as plain paper.
  QImage page(std::max(upright.width(), turned.width()), upright.height() + turned.height(),
              QImage::Format_RGB32);
  page.fill(Qt::white);
  QPainter painter(&page);
  painter.drawImage(0, 0, upright);
  painter.drawImage(0, upright.height(), turned);
  painter.end();
  const PixPtr pix = PixOf(page);
  ASSERT_TRUE(pix);
  std::vector<std::string> expected = kEnglish;
  // The half turn puts the last of the turned lines on top, so they are expected in reverse order
  // after the English lines.
  expected.insert(expected.end(), turned_lines.rbegin(), turned_lines.rend());
  EXPECT_EQ(Read(*pix), expected);
}

TEST_F(TurnedPageTest, LeavesVerticalColumnsStanding) {
  // Right to left: the first entry is the rightmost column.
  const std::vector<std::string> columns = {"今天下午三点在会议室开会", "请在截止日期前提交申请材料",
                                            "本机识别文字不需要联网"};
  const QImage page = testing::RenderColumns(
      columns, {.family = "Noto Sans CJK SC", .pixel_size = 28, .margin = 30, .line_step_percent = 105});
  const PixPtr rendered = PixOf(page);
  const PixPtr photo(pixRead(ULVEXOCR_TESTDATA_DIR "/photos/text_vertical_words.png"));
  ASSERT_TRUE(rendered && photo);
  // Both the rendered columns and the photo must be detected as vertical writing, and FindPageTurn
  // must leave each of them unturned.
  for (const Pix* pix : {rendered.get(), photo.get()}) {
    const RgbImage rgb = RgbFromPix(*pix);
    auto boxes = (*models_)->detector().Detect(rgb);
    ASSERT_TRUE(boxes);
    ASSERT_TRUE(RunsVertically(*boxes));
    auto turn = FindPageTurn(rgb, *boxes, (*models_)->classifier(), (*models_)->recognizer());
    ASSERT_TRUE(turn) << turn.error();
    EXPECT_EQ(*turn, PageTurn::kNone);
  }
  // Reading the rendered page must return the columns in the order given, which is right to left
  // on the page.
  EXPECT_EQ(Read(*rendered), columns);
}

}  // namespace
}  // namespace ulvexocr::paddle
