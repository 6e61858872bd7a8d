// Image files into plain RGB pages (OpenRgbDocument on Linux): real files,
// files of known pixels written by Leptonica, EXIF orientations, and the
// refusals that come before any decoder runs.
#include "engine/rgb_document.h"

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/image.h"
#include "engine/image_preparation.h"
#include "engine/rgb_steps.h"
#include "tests/support/rgb_fixtures.h"
#include "tests/support/test_documents.h"

namespace ulvexocr {
namespace {

using testing::AsymmetricGrid;
using testing::Blocks;
using testing::Encode;
using testing::FileFormat;
using testing::Rgb;

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Pixels are packed three bytes each, in r, g, b order, from the start of each row, so x = 2 reads
// bytes 6 to 8 of row y. There is no bounds check, so callers keep x and y inside the image.
Rgb PixelAt(const RgbImage& image, int x, int y) {
  const std::uint8_t* p = image.row(y) + static_cast<std::size_t>(x) * 3;
  return {p[0], p[1], p[2]};
}

// An error from opening is passed on unchanged. A document with more than one page fails the
// EXPECT, but page 0 is still returned, so the caller's own checks go on running.
std::expected<RgbImage, ImageError> OnlyPage(ByteView bytes, const DocumentLimits& limits = {}) {
  auto document = OpenRgbDocument(bytes, limits);
  if (!document) return std::unexpected(document.error());
  EXPECT_EQ((*document)->page_count(), 1u);
  return (*document)->Page(0);
}

// The largest difference of any channel of any pixel; images of other sizes differ by 256.
int MaxDifference(const RgbImage& a, const RgbImage& b) {
  // The bytes are promoted to int before subtracting, so 3 - 250 gives -247 and counts as 247
  // rather than wrapping. The size mismatch value of 256 is above any real channel difference, so
  // a test expecting 0 fails.
  if (a.width != b.width || a.height != b.height) return 256;
  int most = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i)
    most = std::max(most, std::abs(a.pixels[i] - b.pixels[i]));
  return most;
}

// The colours of the blocks of `image`, each read at its centre.
std::vector<std::vector<Rgb>> BlockColours(const RgbImage& image, int block) {
  // Integer division drops any partial block at the right or bottom edge. For example, width 40
  // with block 16 gives two columns, sampled at x = 8 and x = 24.
  std::vector<std::vector<Rgb>> rows(static_cast<std::size_t>(image.height / block));
  for (std::size_t y = 0; y < rows.size(); ++y) {
    for (int x = 0; x < image.width / block; ++x) {
      rows[y].push_back(PixelAt(image, x * block + block / 2, static_cast<int>(y) * block + block / 2));
    }
  }
  return rows;
}

TEST(RgbDocumentTest, RealFilesOpenAtTheirSize) {
  const struct {
    const char* path;
    int width, height;
  } files[] = {
      {"photos/test_without_det.jpg", 445, 39},
      {"photos/short.png", 65, 11},
      {"phototest.tif", 640, 480},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    // ULVEXOCR_TESTDATA_DIR is a macro supplied by the build. ReadFile gives empty bytes when the
    // file cannot be opened, which the next assertion reports.
    const Bytes bytes = ReadFile(std::string(ULVEXOCR_TESTDATA_DIR) + "/" + f.path);
    ASSERT_FALSE(bytes.empty());
    auto page = OnlyPage(bytes);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->width, f.width);
    EXPECT_EQ(page->height, f.height);
    // Rows are packed with no padding. For the JPEG that is 445 * 39 * 3 = 52065 bytes.
    EXPECT_EQ(page->pixels.size(), std::size_t(f.width) * f.height * 3);
  }
}

TEST(RgbDocumentTest, LosslessFormatsGiveTheirPixelsExactly) {
  const RgbImage image = Blocks(AsymmetricGrid(), 5);
  // GIF is included with the lossless formats because it stores a palette, and the grid's six
  // colours fit in it exactly.
  for (const FileFormat format : {FileFormat::kPng, FileFormat::kBmp, FileFormat::kTiff, FileFormat::kGif}) {
    SCOPED_TRACE(static_cast<int>(format));
    const Bytes file = Encode(image, format);
    auto page = OnlyPage(file);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(MaxDifference(*page, image), 0);
  }
  // A JPEG only comes close; its blocks keep their colours.
  const Bytes jpeg = Encode(Blocks(AsymmetricGrid(), 16), FileFormat::kJpeg);
  // Blocks of 16 pixels are used so that each colour is read at its centre, 8 pixels from any
  // border between blocks. The summed channel error allowed there is 24.
  auto page = OnlyPage(jpeg);
  ASSERT_TRUE(page) << page.error().message;
  const auto colours = BlockColours(*page, 16);
  for (std::size_t y = 0; y < colours.size(); ++y) {
    for (std::size_t x = 0; x < colours[y].size(); ++x) {
      const Rgb want = AsymmetricGrid()[y][x], got = colours[y][x];
      EXPECT_LE(std::abs(want.r - got.r) + std::abs(want.g - got.g) + std::abs(want.b - got.b), 24)
          << "block " << x << "," << y;
    }
  }
}

TEST(RgbDocumentTest, TransparencyIsLaidOverWhite) {
  // With a block size of 1, this is a 3 x 1 image of one colour. RgbaPng then gives the three
  // pixels alphas of 0, 128 and 255.
  const RgbImage colour = Blocks({{{10, 100, 200}, {10, 100, 200}, {10, 100, 200}}}, 1);
  const Bytes png = testing::RgbaPng(colour, {0, 128, 255});
  auto page = OnlyPage(png);
  ASSERT_TRUE(page) << page.error().message;
  // Fully transparent, so only the background shows.
  EXPECT_EQ(PixelAt(*page, 0, 0), (Rgb{255, 255, 255}));
  // 10 * 128 / 255 + 255 * 127 / 255, and so on, rounded.
  EXPECT_EQ(PixelAt(*page, 1, 0), (Rgb{132, 177, 227}));
  EXPECT_EQ(PixelAt(*page, 2, 0), (Rgb{10, 100, 200}));
}

TEST(RgbDocumentTest, TransparencyLiesOnABackgroundThatContrastsWithTheText) {
  // One opaque pixel of text, then two transparent ones stored as `clear`.
  const struct {
    const char* name;
    Rgb text, clear, background;
  } cases[] = {
      // Stored white: over white it would vanish.
      {"white text on transparent", {255, 255, 255}, {255, 255, 255}, {0, 0, 0}},
      {"light colour on transparent", {250, 220, 120}, {0, 0, 0}, {0, 0, 0}},
      {"dark text on transparent", {20, 20, 20}, {0, 0, 0}, {255, 255, 255}},
      {"dark text, transparent stored white", {20, 20, 20}, {255, 255, 255}, {255, 255, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first pixel is opaque and the other two are fully transparent. Their stored colour is
    // the case's `clear` value.
    const Bytes png = testing::RgbaPng(Blocks({{c.text, c.clear, c.clear}}, 1), {255, 0, 0});
    auto page = OnlyPage(png);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(PixelAt(*page, 0, 0), c.text);
    // The background depends on the opaque text, not on what the transparent pixels store. Stored
    // white gives black under white text but white under dark text, and stored black gives black
    // under light text but white under dark text.
    EXPECT_EQ(PixelAt(*page, 1, 0), c.background);
    EXPECT_EQ(PixelAt(*page, 2, 0), c.background);
  }
}

// FlattenAlpha's page (the service's) as an RgbImage.
RgbImage FlattenedByTheService(ByteView png) {
  // The reference path decodes to a Leptonica Pix and flattens it with FlattenAlpha. The result is
  // copied pixel by pixel into an RgbImage. A decode failure returns an empty image, which
  // MaxDifference then scores as 256.
  auto decoded = DecodeImage(png);
  EXPECT_TRUE(decoded) << decoded.error().message;
  if (!decoded) return {};
  const PixPtr flat = FlattenAlpha(**decoded);
  RgbImage out(pixGetWidth(flat.get()), pixGetHeight(flat.get()));
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      l_uint32 value = 0;
      // Each pixel is read as a packed 32-bit word and split into its channels by
      // extractRGBValues.
      pixGetPixel(flat.get(), x, y, &value);
      l_int32 r = 0, g = 0, b = 0;
      extractRGBValues(value, &r, &g, &b);
      std::uint8_t* to = out.row(y) + static_cast<std::size_t>(x) * 3;
      to[0] = static_cast<std::uint8_t>(r), to[1] = static_cast<std::uint8_t>(g),
      to[2] = static_cast<std::uint8_t>(b);
    }
  }
  return out;
}

TEST(RgbDocumentTest, TransparencyIsFlattenedAsTheServiceFlattensIt) {
  // Every alpha from clear to opaque over colours light and dark, so that
  // every blend's rounding is compared on either background.
  const auto graded = [](Rgb a, Rgb b) {
    // Row 0 is filled with colour a and row 1 with colour b, 256 pixels each, so one alpha run of
    // 0 to 255 fits in each row.
    RgbImage image(256, 2);
    for (int x = 0; x < 256; ++x) {
      std::memcpy(image.row(0) + x * 3, &a, 3);
      std::memcpy(image.row(1) + x * 3, &b, 3);
    }
    return image;
  };
  std::vector<std::uint8_t> ramp(512);
  // The 512 values hold 0 to 255 twice, one run for each row of the graded image.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::uint8_t>(i % 256);
  const struct {
    const char* name;
    RgbImage image;
    std::vector<std::uint8_t> alpha;
  } cases[] = {
      {"light over every alpha", graded({255, 255, 255}, {200, 230, 90}), ramp},
      {"dark over every alpha", graded({10, 100, 200}, {0, 0, 0}), ramp},
      // Where the background is decided: luminance 128 exactly (black), and
      // grey 128, a hair under it in floating point (white).
      {"luminance 128 over every alpha", graded({4, 210, 31}, {4, 210, 31}), ramp},
      {"grey 128 over every alpha", graded({128, 128, 128}, {128, 128, 128}), ramp},
      {"nothing opaque", graded({255, 255, 255}, {255, 255, 255}), std::vector<std::uint8_t>(512, 127)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes png = testing::RgbaPng(c.image, c.alpha);
    auto page = OnlyPage(png);
    ASSERT_TRUE(page) << page.error().message;
    // An exact match is required, so any different rounding in the blend or any different choice
    // of background fails the case.
    EXPECT_EQ(MaxDifference(*page, FlattenedByTheService(png)), 0);
  }
}

TEST(RgbDocumentTest, FlattenRgbaReadsEachDecodersLayout) {
  // White text and a half-transparent red, in Leptonica's order on this
  // machine and in the Windows Imaging Component's (BGRA, rows padded).
  const RgbImage want = [] {
    const Bytes png = testing::RgbaPng(Blocks({{{255, 255, 255}, {200, 0, 0}, {9, 9, 9}}}, 1), {255, 128, 0});
    return *OnlyPage(png);
  }();
  // The reference shows its transparent third pixel as black, the background chosen for white
  // text. This confirms that the comparison below exercises the background choice and not just a
  // default.
  ASSERT_EQ(PixelAt(want, 2, 0), (Rgb{0, 0, 0}));
  // Each row holds pixel bytes in blue, green, red, alpha order: white opaque, red 200 at alpha
  // 128, then grey 9 at alpha 0. The last four bytes, 7s, are padding that a stride of 16 skips
  // over.
  const std::uint8_t bgra[2][16] = {{255, 255, 255, 255, 0, 0, 200, 128, 9, 9, 9, 0, 7, 7, 7, 7},
                                    {255, 255, 255, 255, 0, 0, 200, 128, 9, 9, 9, 0, 7, 7, 7, 7}};
  // With height 2 and stride 16, the second row is read from bgra[1], which follows bgra[0] in
  // memory. Both rows are equal, so each output row must match the reference's single row.
  const RgbImage two_rows = FlattenRgba(
      {.data = bgra[0], .width = 3, .height = 2, .stride = 16, .red = 2, .green = 1, .blue = 0, .alpha = 3});
  ASSERT_EQ(two_rows.width, 3);
  ASSERT_EQ(two_rows.height, 2);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) EXPECT_EQ(PixelAt(two_rows, x, y), PixelAt(want, x, 0)) << x << "," << y;
  }
  // Without alpha the fourth byte is not read, whatever it holds.
  const RgbImage opaque = FlattenRgba({.data = bgra[0],
                                       .width = 3,
                                       .height = 1,
                                       .stride = 16,
                                       .red = 2,
                                       .green = 1,
                                       .blue = 0,
                                       .alpha = RgbaPixels::kNoAlpha});
  // The red pixel comes out unblended even though its fourth byte is 128. The grey pixel,
  // transparent in the first call, keeps its stored 9, 9, 9.
  EXPECT_EQ(PixelAt(opaque, 1, 0), (Rgb{200, 0, 0}));
  EXPECT_EQ(PixelAt(opaque, 2, 0), (Rgb{9, 9, 9}));
}

TEST(RgbDocumentTest, EveryPageOfATiffAndOnlyTheFirstFrameOfAGif) {
  // The three pages have different sizes (7 x 7, 6 x 9 and 8 x 4), so pages returned out of order
  // or mixed up cannot match by chance.
  const std::vector<RgbImage> pages = {Blocks({{testing::kRed}}, 7), Blocks(AsymmetricGrid(), 3),
                                       Blocks({{testing::kBlue, testing::kCyan}}, 4)};
  const Bytes tiff = testing::MultiPageTiff(pages);
  auto document = OpenRgbDocument(tiff, {});
  ASSERT_TRUE(document) << document.error().message;
  ASSERT_EQ((*document)->page_count(), pages.size());
  for (std::size_t i = 0; i < pages.size(); ++i) {
    auto page = (*document)->Page(i);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(MaxDifference(*page, pages[i]), 0) << "page " << i + 1;
  }
  // Asking for the index equal to the page count is out of range. It is reported as kUndecodable.
  auto past = (*document)->Page(pages.size());
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind, ImageError::Kind::kUndecodable);

  const RgbImage first = Blocks(AsymmetricGrid(), 4);
  // WithSecondFrame adds another frame after the first. Only the first frame may come back, and as
  // the only page.
  const Bytes gif = testing::WithSecondFrame(Encode(first, FileFormat::kGif));
  auto page = OnlyPage(gif);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(MaxDifference(*page, first), 0);
}

// How each EXIF orientation shows the asymmetric grid (red green / blue
// yellow / cyan magenta), read as the standard defines the eight values.
const struct {
  // The stored grid is 2 blocks wide and 3 tall. Orientations 5 to 8 swap the sides and show it 3
  // wide and 2 tall. For example, 6 turns it clockwise: the left column (red, blue, cyan) read
  // from the bottom becomes the top row (cyan, blue, red).
  int orientation;
  std::vector<std::vector<Rgb>> shown;
} kOrientations[] = {
    {1,
     {{testing::kRed, testing::kGreen},
      {testing::kBlue, testing::kYellow},
      {testing::kCyan, testing::kMagenta}}},
    {2,
     {{testing::kGreen, testing::kRed},
      {testing::kYellow, testing::kBlue},
      {testing::kMagenta, testing::kCyan}}},
    {3,
     {{testing::kMagenta, testing::kCyan},
      {testing::kYellow, testing::kBlue},
      {testing::kGreen, testing::kRed}}},
    {4,
     {{testing::kCyan, testing::kMagenta},
      {testing::kBlue, testing::kYellow},
      {testing::kRed, testing::kGreen}}},
    {5,
     {{testing::kRed, testing::kBlue, testing::kCyan},
      {testing::kGreen, testing::kYellow, testing::kMagenta}}},
    {6,
     {{testing::kCyan, testing::kBlue, testing::kRed},
      {testing::kMagenta, testing::kYellow, testing::kGreen}}},
    {7,
     {{testing::kMagenta, testing::kYellow, testing::kGreen},
      {testing::kCyan, testing::kBlue, testing::kRed}}},
    {8,
     {{testing::kGreen, testing::kYellow, testing::kMagenta},
      {testing::kRed, testing::kBlue, testing::kCyan}}},
};

TEST(RgbDocumentTest, OrientRgbShowsEveryOrientationUpright) {
  const RgbImage stored = Blocks(AsymmetricGrid(), 1);
  for (const auto& c : kOrientations) {
    SCOPED_TRACE(c.orientation);
    EXPECT_EQ(MaxDifference(OrientRgb(stored, c.orientation), Blocks(c.shown, 1)), 0);
  }
  // Values outside 1 to 8 leave the image exactly as stored.
  for (int unknown : {0, 9, -1}) EXPECT_EQ(MaxDifference(OrientRgb(stored, unknown), stored), 0) << unknown;
}

TEST(RgbDocumentTest, AJpegsExifOrientationAndATiffsTagAreApplied) {
  constexpr int kBlock = 16;
  const RgbImage stored = Blocks(AsymmetricGrid(), kBlock);
  const Bytes jpeg = Encode(stored, FileFormat::kJpeg);
  for (const auto& c : kOrientations) {
    // The EXIF block is written in both byte orders, little-endian (II) and big-endian (MM). Both
    // must be read.
    for (const bool little : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "orientation " << c.orientation << (little ? " II" : " MM"));
      auto page = OnlyPage(testing::WithExifOrientation(jpeg, c.orientation, little));
      ASSERT_TRUE(page) << page.error().message;
      // For orientations 5 to 8 the page must come back 48 x 32 instead of 32 x 48. This shows
      // that the turn happened and not just a reordering of colours.
      ASSERT_EQ(page->width, static_cast<int>(c.shown[0].size()) * kBlock);
      ASSERT_EQ(page->height, static_cast<int>(c.shown.size()) * kBlock);
      const auto colours = BlockColours(*page, kBlock);
      for (std::size_t y = 0; y < colours.size(); ++y) {
        for (std::size_t x = 0; x < colours[y].size(); ++x) {
          const Rgb want = c.shown[y][x], got = colours[y][x];
          EXPECT_LE(std::abs(want.r - got.r) + std::abs(want.g - got.g) + std::abs(want.b - got.b), 24)
              << "block " << x << "," << y;
        }
      }
    }
    SCOPED_TRACE(::testing::Message() << "TIFF orientation " << c.orientation);
    // The TIFF path is lossless, so blocks of one pixel can be compared exactly.
    auto page = OnlyPage(testing::OrientedTiff(Blocks(AsymmetricGrid(), 1), c.orientation));
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(MaxDifference(*page, Blocks(c.shown, 1)), 0);
  }
}

// Cuts a PNG's data short after its header: the header passes, decoding fails.
Bytes CutPng() {
  Bytes png = Encode(Blocks(AsymmetricGrid(), 20), FileFormat::kPng);
  // 60 bytes keep the 8-byte signature and the whole 25-byte IHDR chunk, but cut the data that
  // follows.
  png.resize(60);
  return png;
}

// A real PNG whose header claims `width` × `height` (the header reader does
// not check the chunk's CRC; a decoder never sees it).
Bytes PngClaiming(std::uint32_t width, std::uint32_t height) {
  Bytes png = Encode(Blocks(AsymmetricGrid(), 2), FileFormat::kPng);
  for (int i = 0; i < 4; ++i) {
    // IHDR's width sits at bytes 16 to 19 and its height at bytes 20 to 23, both big-endian. Width
    // 101 is written as 0, 0, 0, 101.
    png[16 + i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
    png[20 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
  }
  return png;
}

TEST(RgbDocumentTest, BadFilesAreRefusedWithTheReason) {
  const Bytes three_pages = testing::MultiPageTiff(
      {Blocks({{testing::kRed}}, 2), Blocks({{testing::kRed}}, 2), Blocks({{testing::kRed}}, 2)});
  const Bytes small_png = PngClaiming(1, 1);
  const struct {
    const char* name;
    Bytes bytes;
    DocumentLimits limits;
    ImageError::Kind kind;
    const char* message;
  } cases[] = {
      {"garbage", Bytes{'h', 'e', 'l', 'l', 'o', 0, 1, 2, 3}, {}, ImageError::Kind::kNotAnImage, "no format"},
      {"empty", Bytes{}, {}, ImageError::Kind::kNotAnImage, "no format"},
      {"a PNG cut in its header",
       Bytes(small_png.begin(), small_png.begin() + 20),
       {},
       ImageError::Kind::kNotAnImage,
       "PNG"},
      {"a header claiming 100000 x 100000",
       PngClaiming(100000, 100000),
       {},
       ImageError::Kind::kTooLarge,
       "100000 x 100000"},
      {"a page over a small limit",
       PngClaiming(101, 100),
       {10'000, 100},
       ImageError::Kind::kTooLarge,
       "101 x 100"},
      {"too many pages", three_pages, {50'000'000, 2}, ImageError::Kind::kTooLarge, "more than the 2 pages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto document = OpenRgbDocument(c.bytes, c.limits);
    ASSERT_FALSE(document);
    EXPECT_EQ(document.error().kind, c.kind);
    EXPECT_NE(document.error().message.find(c.message), std::string::npos) << document.error().message;
  }
  // The header is sound, the data is not: found when the page is decoded.
  const Bytes cut = CutPng();
  // Opening reads only the header, which is intact, so it succeeds. The failure shows up only when
  // Page(0) decodes the data.
  auto document = OpenRgbDocument(cut, {});
  ASSERT_TRUE(document) << document.error().message;
  auto page = (*document)->Page(0);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().kind, ImageError::Kind::kUndecodable);
}

TEST(RgbDocumentTest, APdfIsRenderedOnLinux) {
  // 72 by 36 PDF points, one inch by half an inch, should render at about 300 by 150 pixels. The
  // tolerance of 1 allows for the renderer's rounding.
  const Bytes pdf = testing::BlankPdf("0 0 72 36");  // an inch by half an inch
  DocumentLimits limits;
  // PDFs are rendered by a separate helper program. Its path comes from the build's
  // ULVEXOCR_BIN_DIR.
  limits.pdf_renderer = ULVEXOCR_BIN_DIR "/ulvexocr-pdf-render";
  auto page = OnlyPage(pdf, limits);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_NEAR(page->width, 300, 1);
  EXPECT_NEAR(page->height, 150, 1);
  // The blank page must come out white, not transparent or black.
  EXPECT_EQ(PixelAt(*page, 10, 10), (Rgb{255, 255, 255}));
}

}  // namespace
}  // namespace ulvexocr
