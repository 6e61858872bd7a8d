// The image preparation steps, each on small images built pixel by pixel,
// and the EXIF orientation read from hand-made JPEG and TIFF structures.
#include "engine/image_preparation.h"

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "engine/document.h"

namespace ulvexocr {
namespace {

// ---------------------------------------------------------------------------
// Pixels

using Grid = std::vector<std::vector<int>>;  // rows of 8-bit grey values

PixPtr GreyImage(const Grid& rows) {
  PixPtr pix(pixCreate(static_cast<int>(rows[0].size()), static_cast<int>(rows.size()), 8));
  for (std::size_t y = 0; y < rows.size(); ++y) {
    for (std::size_t x = 0; x < rows[y].size(); ++x) {
      pixSetPixel(pix.get(), static_cast<int>(x), static_cast<int>(y), static_cast<l_uint32>(rows[y][x]));
    }
  }
  return pix;
}

Grid GreyValues(const Pix& image) {
  Pix* pix = const_cast<Pix*>(&image);
  Grid rows(static_cast<std::size_t>(pixGetHeight(pix)), std::vector<int>(pixGetWidth(pix)));
  for (std::size_t y = 0; y < rows.size(); ++y) {
    for (std::size_t x = 0; x < rows[y].size(); ++x) {
      l_uint32 value = 0;
      pixGetPixel(pix, static_cast<int>(x), static_cast<int>(y), &value);
      rows[y][x] = static_cast<int>(value);
    }
  }
  return rows;
}

// `width` × `height` of `background`, with a filled rectangle of `ink` per
// entry of `marks` (x, y, w, h).
struct Mark {
  int x, y, w, h;
};
PixPtr MarkedImage(int width, int height, int background, int ink, const std::vector<Mark>& marks) {
  PixPtr pix(pixCreate(width, height, 8));
  pixSetAllArbitrary(pix.get(), static_cast<l_uint32>(background));
  for (const Mark& m : marks) {
    for (int y = m.y; y < m.y + m.h; ++y) {
      for (int x = m.x; x < m.x + m.w; ++x) pixSetPixel(pix.get(), x, y, static_cast<l_uint32>(ink));
    }
  }
  return pix;
}

// A line of "characters" `height` pixels high, 2 pixels apart.
std::vector<Mark> TextLine(int count, int height, int top = 2) {
  std::vector<Mark> marks;
  for (int i = 0; i < count; ++i) marks.push_back({2 + i * 7, top, 5, height});
  return marks;
}

// ---------------------------------------------------------------------------
// TIFF structures: a whole grey TIFF file, or the EXIF block of a JPEG.

void Put16(Bytes& out, std::uint16_t value, bool little) {
  if (little) {
    out.insert(out.end(), {std::uint8_t(value), std::uint8_t(value >> 8)});
  } else {
    out.insert(out.end(), {std::uint8_t(value >> 8), std::uint8_t(value)});
  }
}
void Put32(Bytes& out, std::uint32_t value, bool little) {
  Put16(out, std::uint16_t(little ? value : value >> 16), little);
  Put16(out, std::uint16_t(little ? value >> 16 : value), little);
}

struct TiffEntry {
  std::uint16_t tag, type;  // type 3: SHORT, 4: LONG
  std::uint32_t value;
};

// The header, one directory of `entries` (in ascending tag order), then `data`.
Bytes TiffStructure(const std::vector<TiffEntry>& entries, bool little, const Bytes& data = {}) {
  Bytes out = little ? Bytes{'I', 'I'} : Bytes{'M', 'M'};
  Put16(out, 42, little);
  Put32(out, 8, little);
  Put16(out, static_cast<std::uint16_t>(entries.size()), little);
  for (const TiffEntry& e : entries) {
    Put16(out, e.tag, little);
    Put16(out, e.type, little);
    Put32(out, 1, little);
    if (e.type == 3) {
      Put16(out, static_cast<std::uint16_t>(e.value), little);
      Put16(out, 0, little);
    } else {
      Put32(out, e.value, little);
    }
  }
  Put32(out, 0, little);  // no next directory
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// An uncompressed 8-bit grey TIFF of `rows` with orientation tag `orientation`.
Bytes GreyTiff(const Grid& rows, int orientation) {
  Bytes data;
  for (const auto& row : rows) {
    for (int value : row) data.push_back(static_cast<std::uint8_t>(value));
  }
  const auto width = static_cast<std::uint32_t>(rows[0].size()),
             height = static_cast<std::uint32_t>(rows.size());
  const std::uint32_t data_offset = 8 + 2 + 10 * 12 + 4;
  return TiffStructure({{256, 4, width},
                        {257, 4, height},
                        {258, 3, 8},
                        {259, 3, 1},  // no compression
                        {262, 3, 1},  // black is zero
                        {273, 4, data_offset},
                        {274, 3, static_cast<std::uint32_t>(orientation)},
                        {277, 3, 1},
                        {278, 4, height},
                        {279, 4, static_cast<std::uint32_t>(data.size())}},
                       true, data);
}

// A JPEG's opening: SOI and a JFIF APP0, then `segments`, then the start of
// the image data. Enough for the orientation reader, which stops there.
Bytes Segment(std::uint8_t marker, const Bytes& payload) {
  Bytes out{0xFF, marker};
  Put16(out, static_cast<std::uint16_t>(payload.size() + 2), false);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
Bytes ExifPayload(const Bytes& tiff) {
  Bytes payload{'E', 'x', 'i', 'f', 0, 0};
  payload.insert(payload.end(), tiff.begin(), tiff.end());
  return payload;
}
Bytes JpegOpening(const std::vector<Bytes>& segments) {
  Bytes out{0xFF, 0xD8};
  for (const Bytes& s :
       std::vector<Bytes>{Segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0})}) {
    out.insert(out.end(), s.begin(), s.end());
  }
  for (const Bytes& s : segments) out.insert(out.end(), s.begin(), s.end());
  const Bytes start_of_scan = Segment(0xDA, {1, 1, 0, 0, 63, 0});
  out.insert(out.end(), start_of_scan.begin(), start_of_scan.end());
  return out;
}
Bytes ExifSegment(int orientation, bool little, std::uint16_t type = 3) {
  return Segment(0xE1,
                 ExifPayload(TiffStructure(
                     {{0x010F, 3, 0}, {0x0112, type, static_cast<std::uint32_t>(orientation)}}, little)));
}

// ---------------------------------------------------------------------------
// Orientation

// A 2 × 3 image and how each EXIF orientation shows it.
const Grid kStored = {{10, 20}, {30, 40}, {50, 60}};
const struct {
  int orientation;
  Grid shown;
} kOrientations[] = {
    {1, {{10, 20}, {30, 40}, {50, 60}}},  // as stored
    {2, {{20, 10}, {40, 30}, {60, 50}}},  // mirrored left to right
    {3, {{60, 50}, {40, 30}, {20, 10}}},  // upside down
    {4, {{50, 60}, {30, 40}, {10, 20}}},  // mirrored top to bottom
    {5, {{10, 30, 50}, {20, 40, 60}}},    // transposed
    {6, {{50, 30, 10}, {60, 40, 20}}},    // a quarter clockwise
    {7, {{60, 40, 20}, {50, 30, 10}}},    // transverse
    {8, {{20, 40, 60}, {10, 30, 50}}},    // a quarter anticlockwise
};

TEST(OrientTest, ShowsEveryExifOrientationUpright) {
  const PixPtr stored = GreyImage(kStored);
  for (const auto& c : kOrientations) {
    SCOPED_TRACE(c.orientation);
    const PixPtr shown = Orient(*stored, c.orientation);
    ASSERT_TRUE(shown);
    EXPECT_EQ(GreyValues(*shown), c.shown);
  }
  for (int unknown : {0, 9, -1}) EXPECT_EQ(GreyValues(*Orient(*stored, unknown)), kStored) << unknown;
}

TEST(OrientTest, TiffOrientationIsAppliedByTheDecoder) {
  for (const auto& c : kOrientations) {
    SCOPED_TRACE(c.orientation);
    const Bytes tiff = GreyTiff(kStored, c.orientation);
    auto document = OpenDocument(tiff, {});
    ASSERT_TRUE(document) << document.error().message;
    auto page = (*document)->Page(0);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(GreyValues(**page), c.shown);
    // So the service leaves a TIFF's pages as they are decoded.
    EXPECT_EQ(ReadJpegOrientation(tiff), 1);
  }
}

TEST(ReadJpegOrientationTest, ReadsTheTagInEitherByteOrder) {
  for (int orientation = 1; orientation <= 8; ++orientation) {
    for (bool little : {true, false}) {
      EXPECT_EQ(ReadJpegOrientation(JpegOpening({ExifSegment(orientation, little)})), orientation)
          << orientation << (little ? " II" : " MM");
    }
  }
  // After an XMP segment, which is APP1 too.
  const Bytes xmp = Segment(0xE1, {'h', 't', 't', 'p', ':', '/', '/', 'n', 's'});
  EXPECT_EQ(ReadJpegOrientation(JpegOpening({xmp, ExifSegment(6, true)})), 6);
}

TEST(ReadJpegOrientationTest, AnythingElseIsUpright) {
  Bytes truncated = JpegOpening({ExifSegment(6, true)});
  truncated.resize(30);  // inside the EXIF segment
  Bytes far_directory = JpegOpening({ExifSegment(6, true)});
  far_directory[2 + 18 + 4 + 6 + 5] = 0xFF;  // the directory's offset: beyond the segment
  Bytes after_image_data = JpegOpening({});
  const Bytes exif = ExifSegment(6, true);
  after_image_data.insert(after_image_data.end(), exif.begin(), exif.end());
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"a PNG", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}},
      {"a JPEG without EXIF", JpegOpening({})},
      {"value 0", JpegOpening({ExifSegment(0, true)})},
      {"value 9", JpegOpening({ExifSegment(9, false)})},
      {"a LONG instead of a SHORT", JpegOpening({ExifSegment(6, true, 4)})},
      {"segment cut short", truncated},
      {"directory beyond the segment", far_directory},
      {"EXIF after the image data", after_image_data},
      {"a segment longer than the file", {0xFF, 0xD8, 0xFF, 0xE1, 0xFF, 0xFF, 'E', 'x', 'i', 'f', 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadJpegOrientation(c.bytes), 1) << c.name;
}

// ---------------------------------------------------------------------------
// Transparency

l_uint32 Rgba(int red, int green, int blue, int alpha) {
  l_uint32 pixel = 0;
  composeRGBAPixel(red, green, blue, alpha, &pixel);
  return pixel;
}

TEST(FlattenAlphaTest, LaysMarksOnAContrastingBackground) {
  const struct {
    const char* name;
    l_uint32 mark, clear;  // an opaque pixel and a fully transparent one
    l_uint32 background;   // what the transparent pixel becomes
  } cases[] = {
      {"dark text on transparent", Rgba(20, 20, 20, 255), Rgba(0, 0, 0, 0), Rgba(255, 255, 255, 0)},
      // Transparent pixels stored white: without alpha, white on white.
      {"white text on transparent", Rgba(255, 255, 255, 255), Rgba(255, 255, 255, 0), Rgba(0, 0, 0, 0)},
      {"light colour on transparent", Rgba(250, 220, 120, 255), Rgba(0, 0, 0, 0), Rgba(0, 0, 0, 0)},
      {"nothing opaque", Rgba(0, 0, 0, 0), Rgba(0, 0, 0, 0), Rgba(255, 255, 255, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PixPtr image(pixCreate(4, 1, 32));
    pixSetSpp(image.get(), 4);
    pixSetPixel(image.get(), 0, 0, c.mark);
    for (int x = 1; x < 4; ++x) pixSetPixel(image.get(), x, 0, c.clear);
    const PixPtr flat = FlattenAlpha(*image);
    ASSERT_TRUE(flat);
    EXPECT_EQ(pixGetSpp(flat.get()), 3);
    l_uint32 mark = 0, clear = 0;
    pixGetPixel(flat.get(), 0, 0, &mark);
    pixGetPixel(flat.get(), 3, 0, &clear);
    EXPECT_EQ(clear >> 8, c.background >> 8);
    if ((c.mark & 0xff) == 255) {
      EXPECT_EQ(mark >> 8, c.mark >> 8);  // opaque stays as it was
    }
  }
}

TEST(FlattenAlphaTest, BlendsPartlyTransparentPixels) {
  // A half-opaque dark pixel counts as a mark: the background is white.
  PixPtr image(pixCreate(2, 1, 32));
  pixSetSpp(image.get(), 4);
  pixSetPixel(image.get(), 0, 0, Rgba(0, 100, 200, 128));
  const PixPtr flat = FlattenAlpha(*image);
  ASSERT_TRUE(flat);
  l_uint32 blended = 0;
  pixGetPixel(flat.get(), 0, 0, &blended);
  EXPECT_EQ(blended >> 8, Rgba(127, 177, 227, 0) >> 8);
}

TEST(FlattenAlphaTest, ImagesWithoutAlphaPassUnchanged) {
  const PixPtr grey = GreyImage(kStored);
  EXPECT_EQ(FlattenAlpha(*grey).get(), grey.get());
  PixPtr opaque_rgb(pixCreate(2, 2, 32));  // spp 3
  EXPECT_EQ(FlattenAlpha(*opaque_rgb).get(), opaque_rgb.get());
}

// ---------------------------------------------------------------------------
// Scale and polarity decisions

TEST(MedianMarkHeightTest, MeasuresTheMarksOnEitherPolarity) {
  const struct {
    const char* name;
    PixPtr image;
    int height;
  } cases[] = {
      {"dark on light", MarkedImage(65, 11, 255, 0, TextLine(6, 8)), 8},
      {"light on dark", MarkedImage(65, 11, 30, 230, TextLine(6, 8)), 8},
      // Weighted by area: the larger marks of letters outweigh specks.
      {"mixed heights", MarkedImage(80, 30, 255, 0, {{1, 1, 4, 7}, {10, 1, 4, 9}, {20, 1, 4, 20}}), 20},
      {"many specks, few letters",
       MarkedImage(120, 30, 255, 0,
                   {{1, 1, 3, 3},
                    {6, 1, 3, 3},
                    {11, 1, 3, 3},
                    {16, 1, 3, 3},
                    {21, 1, 3, 3},
                    {30, 5, 8, 12},
                    {45, 5, 8, 12}}),
       12},
      {"specks only", MarkedImage(40, 40, 255, 0, {{3, 3, 2, 2}, {20, 20, 1, 1}}), 0},
      {"blank", MarkedImage(40, 40, 255, 0, {}), 0},
      {"too faint to be text", MarkedImage(65, 11, 200, 190, TextLine(6, 8)), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(MedianMarkHeight(*c.image), c.height) << c.name;
}

TEST(EnlargementFactorTest, EnlargesSmallTextWithinThePixelLimit) {
  const struct {
    const char* name;
    int mark, width, height;
    std::uint64_t max_pixels;
    double factor;
  } cases[] = {
      {"a 65 x 11 crop", 8, 65, 11, 50'000'000, 3.0},
      {"tiny marks: at most four times", 3, 65, 11, 50'000'000, 4.0},
      {"text large enough", 24, 800, 600, 50'000'000, 1.0},
      {"less than a quarter to gain", 20, 800, 600, 50'000'000, 1.0},
      {"no marks", 0, 800, 600, 50'000'000, 1.0},
      // A large screenshot grows only to 16 megapixels...
      {"3000 x 3000", 8, 3000, 3000, 50'000'000, 4.0 / 3.0},
      {"4000 x 4000", 8, 4000, 4000, 50'000'000, 1.0},
      // ... and never beyond the service's page limit.
      {"page limit of 2 megapixels", 8, 1000, 1000, 2'000'000, 1.4142135623730951},
      {"at the page limit", 4, 7071, 7071, 50'000'000, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double factor = EnlargementFactor(c.mark, c.width, c.height, c.max_pixels);
    EXPECT_NEAR(factor, c.factor, 1e-9);
    const double pixels = std::floor(factor * c.width) * std::floor(factor * c.height);
    EXPECT_LE(pixels, std::max<double>(c.max_pixels, double(c.width) * c.height));
  }
}

TEST(EnlargeSmallTextTest, EnlargesATinyCropInGrey) {
  const PixPtr crop = MarkedImage(65, 11, 255, 0, TextLine(6, 8));
  const PixPtr enlarged = EnlargeSmallText(*crop, 50'000'000);
  ASSERT_TRUE(enlarged);
  EXPECT_EQ(pixGetWidth(enlarged.get()), 195);
  EXPECT_EQ(pixGetHeight(enlarged.get()), 33);
  EXPECT_EQ(pixGetDepth(enlarged.get()), 8);
  EXPECT_NEAR(MedianMarkHeight(*enlarged), 24, 1);

  const PixPtr page = MarkedImage(400, 60, 255, 0, TextLine(40, 30, 10));
  EXPECT_EQ(EnlargeSmallText(*page, 50'000'000).get(), page.get());
}

TEST(PolarityTest, InvertsLightOnDarkOnly) {
  const struct {
    const char* name;
    PixPtr image;
    bool light_on_dark;
  } cases[] = {
      {"black text on white", MarkedImage(65, 11, 255, 0, TextLine(6, 8)), false},
      {"white text on black", MarkedImage(65, 11, 0, 255, TextLine(6, 8)), true},
      {"dark mode: light grey on dark grey", MarkedImage(65, 11, 30, 212, TextLine(6, 8)), true},
      {"blank white", MarkedImage(20, 20, 255, 0, {}), false},
      {"blank black", MarkedImage(20, 20, 0, 0, {}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsLightOnDark(*c.image), c.light_on_dark);
    const PixPtr dark = MakeTextDark(*c.image);
    ASSERT_TRUE(dark);
    if (c.light_on_dark) {
      EXPECT_FALSE(IsLightOnDark(*dark));
      l_uint32 corner = 0;
      pixGetPixel(dark.get(), 0, 0, &corner);
      EXPECT_GE(corner, 200U);  // the background is now light
    } else {
      EXPECT_EQ(dark.get(), c.image.get());
    }
  }
}

// A page lit from the left: paper from `left` on the left edge to `right`
// on the right, with dark text lines across it.
PixPtr ShadowedPage(int left, int right) {
  const int width = 320, height = 120;
  PixPtr pix(pixCreate(width, height, 8));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      pixSetPixel(pix.get(), x, y, static_cast<l_uint32>(left + (right - left) * x / (width - 1)));
    }
  }
  for (int line = 0; line < 3; ++line) {
    for (const Mark& m : TextLine(40, 20, 10 + 36 * line)) {
      if (m.x + m.w > width) continue;
      for (int y = m.y; y < m.y + m.h; ++y) {
        for (int x = m.x; x < m.x + m.w; ++x) {
          l_uint32 paper = 0;
          pixGetPixel(pix.get(), x, y, &paper);
          pixSetPixel(pix.get(), x, y, paper / 4);  // ink a quarter as bright as its paper
        }
      }
    }
  }
  return pix;
}

TEST(ThresholdTest, BinarizesUnevenlyLitPagesOnly) {
  const struct {
    const char* name;
    PixPtr image;
    double unevenness_at_least, unevenness_at_most;
  } cases[] = {
      {"evenly lit page", ShadowedPage(240, 240), 0, 0},
      {"a little shading", ShadowedPage(240, 220), 0.05, 0.12},
      {"half in shadow", ShadowedPage(250, 110), 0.45, 0.6},
      {"screenshot text", MarkedImage(200, 40, 255, 0, TextLine(28, 11, 10)), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double unevenness = BackgroundUnevenness(*c.image);
    EXPECT_GE(unevenness, c.unevenness_at_least);
    EXPECT_LE(unevenness, c.unevenness_at_most);
    const PixPtr binary = BinarizeUnevenLight(*c.image);
    ASSERT_TRUE(binary);
    if (unevenness <= kUnevenLight) {
      EXPECT_EQ(binary.get(), c.image.get());
      continue;
    }
    // Every mark is ink and all paper is paper, in the shadow as in the
    // light, where one threshold for the page would blacken the shadow.
    ASSERT_EQ(pixGetDepth(binary.get()), 1);
    for (const auto& [x, y, ink] : {std::tuple{4, 12, 1}, std::tuple{277, 20, 1}, std::tuple{277, 95, 1},
                                    std::tuple{4, 40, 0}, std::tuple{305, 40, 0}, std::tuple{160, 110, 0}}) {
      l_uint32 value = 0;
      pixGetPixel(binary.get(), x, y, &value);
      EXPECT_EQ(value, static_cast<l_uint32>(ink)) << x << "," << y;
    }
  }
}

// ---------------------------------------------------------------------------
// The pipeline

TEST(PrepareImageTest, AppliesTheStepsInOrder) {
  // White marks on a transparent image stored sideways (orientation 6):
  // upright, flattened onto black, then inverted into dark on light.
  PixPtr sideways(pixCreate(11, 65, 32));
  pixSetSpp(sideways.get(), 4);
  pixSetAllArbitrary(sideways.get(), Rgba(255, 255, 255, 0));
  for (const Mark& m : TextLine(6, 8)) {
    for (int y = m.y; y < m.y + m.h; ++y) {
      for (int x = m.x; x < m.x + m.w; ++x) pixSetPixel(sideways.get(), y, 64 - x, Rgba(255, 255, 255, 255));
    }
  }
  const PreparationSteps tesseract{.enlarge_small_text = true, .make_text_dark = true};
  const std::size_t bound = PreparationBytes(*sideways, 6, tesseract, 50'000'000);
  auto prepared = PrepareImage(std::move(sideways), 6, tesseract, 50'000'000);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(pixGetWidth(prepared->get()), 195);
  EXPECT_EQ(pixGetHeight(prepared->get()), 33);
  EXPECT_FALSE(IsLightOnDark(**prepared));
  EXPECT_NEAR(MedianMarkHeight(**prepared), 24, 1);
  EXPECT_GE(bound, PixBytes(**prepared));

  // Only the steps every engine needs: upright and flat, still light on dark.
  PixPtr again(pixCreate(11, 65, 32));
  pixSetSpp(again.get(), 4);
  pixSetPixel(again.get(), 10, 0, Rgba(255, 255, 255, 255));
  auto generic = PrepareImage(std::move(again), 6, {}, 50'000'000);
  ASSERT_TRUE(generic);
  EXPECT_EQ(pixGetWidth(generic->get()), 65);
  EXPECT_EQ(pixGetSpp(generic->get()), 3);
}

TEST(ParsePreparationStepsTest, ReadsStepNamesInAnyOrder) {
  const auto as_tuple = [](const PreparationSteps& s) {
    return std::tuple{s.orient, s.flatten_alpha, s.enlarge_small_text, s.make_text_dark,
                      s.binarize_uneven_light};
  };
  const struct {
    const char* list;
    PreparationSteps steps;
  } cases[] = {
      {"none", {.orient = false, .flatten_alpha = false}},
      {"orientation,alpha", {}},
      {"threshold,scale",
       {.orient = false, .flatten_alpha = false, .enlarge_small_text = true, .binarize_uneven_light = true}},
      {"orientation,alpha,scale,polarity,threshold",
       {.enlarge_small_text = true, .make_text_dark = true, .binarize_uneven_light = true}},
  };
  for (const auto& c : cases) {
    const auto steps = ParsePreparationSteps(c.list);
    ASSERT_TRUE(steps) << c.list << ": " << steps.error();
    EXPECT_EQ(as_tuple(*steps), as_tuple(c.steps)) << c.list;
  }
  for (const char* bad : {"", "orientation,", "Scale", "sharpen", "none,scale"}) {
    const auto steps = ParsePreparationSteps(bad);
    ASSERT_FALSE(steps) << bad;
    EXPECT_NE(steps.error().find("is no preparation step"), std::string::npos) << steps.error();
  }
}

// Counts the image data Leptonica holds while it is alive: the bytes of
// every image allocated since, and the most they reached at once.
class PixAllocations {
 public:
  PixAllocations() {
    live_.clear();
    current_ = peak_ = 0;
    setPixMemoryManager(Allocate, Release);
  }
  ~PixAllocations() { setPixMemoryManager(std::malloc, std::free); }
  PixAllocations(const PixAllocations&) = delete;
  PixAllocations& operator=(const PixAllocations&) = delete;

  std::size_t current() const { return current_; }
  std::size_t peak() const { return peak_; }
  void ResetPeak() { peak_ = current_; }

 private:
  static void* Allocate(std::size_t bytes) {
    void* data = std::malloc(bytes);
    if (data) {
      live_[data] = bytes;
      current_ += bytes;
      peak_ = std::max(peak_, current_);
    }
    return data;
  }
  // Images allocated before counting began are freed uncounted.
  static void Release(void* data) {
    if (const auto found = live_.find(data); found != live_.end()) {
      current_ -= found->second;
      live_.erase(found);
    }
    std::free(data);
  }
  static inline std::unordered_map<void*, std::size_t> live_;
  static inline std::size_t current_ = 0, peak_ = 0;
};

TEST(PreparationBytesTest, CoversWhatPreparationHoldsAtOnce) {
  const PreparationSteps tesseract{.enlarge_small_text = true, .make_text_dark = true};
  const auto rgba = [](int width, int height, l_uint32 fill) {
    PixPtr pix(pixCreate(width, height, 32));
    pixSetSpp(pix.get(), 4);
    pixSetAllArbitrary(pix.get(), fill);
    return pix;
  };
  const auto grey_text = [](int background, int ink) {
    return MarkedImage(300, 100, background, ink, TextLine(40, 6, 20));
  };
  const struct {
    const char* name;
    std::function<PixPtr()> page;  // made while counting, so that freeing it counts
    int orientation;
    PreparationSteps steps;
  } cases[] = {
      {"fully transparent", [&] { return rgba(1000, 800, Rgba(0, 0, 0, 0)); }, 1, {}},
      {"white on transparent, turned", [&] { return rgba(800, 1000, Rgba(255, 255, 255, 0)); }, 6, {}},
      {"turned", [] { return PixPtr(pixCreate(800, 1000, 32)); }, 8, {}},
      {"mirrored and turned", [] { return PixPtr(pixCreate(800, 1000, 32)); }, 5, {}},
      {"small text enlarged", [&] { return grey_text(230, 30); }, 1, tesseract},
      {"small light text enlarged and inverted", [&] { return grey_text(30, 230); }, 1, tesseract},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t estimate = 0, held = 0;
    {
      PixAllocations allocations;
      PixPtr page = c.page();
      const std::size_t page_bytes = allocations.current();
      ASSERT_EQ(page_bytes, PixBytes(*page));
      estimate = PreparationBytes(*page, c.orientation, c.steps, 50'000'000);
      allocations.ResetPeak();
      auto prepared = PrepareImage(std::move(page), c.orientation, c.steps, 50'000'000);
      ASSERT_TRUE(prepared) << prepared.error();
      held = allocations.peak() - page_bytes;
    }
    EXPECT_GE(estimate, held);
    EXPECT_LE(estimate, 2 * held);
  }
}

TEST(PreparationBytesTest, BoundsWhatPreparationMakes) {
  const PreparationSteps tesseract{.enlarge_small_text = true, .make_text_dark = true};
  const PixPtr page = GreyImage(kStored);
  // Nothing to copy: an upright grey page for an engine that wants no more.
  EXPECT_EQ(PreparationBytes(*page, 1, {}, 50'000'000), 0U);
  EXPECT_EQ(PreparationBytes(*page, 6, {}, 50'000'000), PixBytes(*page));
  // A page at the 50-megapixel limit cannot be enlarged: its bound is grey
  // copies and Sauvola's working memory beside it, not an enlargement.
  PixPtr huge(pixCreateHeader(10000, 5000, 32));
  EXPECT_LE(PreparationBytes(*huge, 1, tesseract, 50'000'000), PixBytes(*huge));
  // A large screenshot is enlarged to 16 megapixels at most.
  PixPtr screen(pixCreateHeader(2560, 1440, 32));
  EXPECT_LE(PreparationBytes(*screen, 1, tesseract, 50'000'000), std::size_t{16'000'000} * 4);
  // A small image needs little: Sauvola's working memory grows with it.
  PixPtr small(pixCreateHeader(300, 100, 32));
  EXPECT_LE(PreparationBytes(*small, 1, tesseract, 50'000'000), std::size_t{300 * 100} * 16 * 30);
}


// ---------------------------------------------------------------- plain pixels

// Each kind of page comes out in the form a PDF stores it in: bits packed
// high bit first with 1 for black, grey as bytes, colour as RGB, colour maps
// resolved and transparency laid over white; the resolution carried along.
TEST(PlainPixelsTest, EachDepthInTheFormItIsStoredIn) {
  PixPtr bilevel(pixCreate(10, 2, 1));
  pixSetPixel(bilevel.get(), 0, 0, 1);
  pixSetPixel(bilevel.get(), 9, 1, 1);
  pixSetResolution(bilevel.get(), 200, 100);
  const PlainPixels bits = PlainPixelsOf(*bilevel);
  EXPECT_EQ(bits.bits, 1);
  EXPECT_EQ(bits.components, 1);
  EXPECT_EQ(bits.data, (Bytes{0x80, 0x00, 0x00, 0x40}));
  EXPECT_EQ(bits.dpi_x, 200);
  EXPECT_EQ(bits.dpi_y, 100);

  const PlainPixels grey = PlainPixelsOf(*GreyImage({{0, 128, 255}, {1, 2, 3}}));
  EXPECT_EQ(grey.bits, 8);
  EXPECT_EQ(grey.components, 1);
  EXPECT_EQ(grey.data, (Bytes{0, 128, 255, 1, 2, 3}));

  PixPtr colour(pixCreate(2, 1, 32));
  pixSetPixel(colour.get(), 0, 0, Rgba(10, 20, 30, 255));
  pixSetPixel(colour.get(), 1, 0, Rgba(200, 100, 50, 255));
  EXPECT_EQ(PlainPixelsOf(*colour).data, (Bytes{10, 20, 30, 200, 100, 50}));

  PixPtr transparent(pixCreate(1, 1, 32));
  pixSetSpp(transparent.get(), 4);
  pixSetPixel(transparent.get(), 0, 0, Rgba(0, 0, 0, 0));
  EXPECT_EQ(PlainPixelsOf(*transparent).data, (Bytes{255, 255, 255}));

  PixPtr mapped(pixCreate(2, 1, 8));
  PIXCMAP* map = pixcmapCreate(8);
  pixcmapAddColor(map, 255, 0, 0);
  pixcmapAddColor(map, 0, 0, 255);
  pixSetColormap(mapped.get(), map);
  pixSetPixel(mapped.get(), 1, 0, 1);
  const PlainPixels resolved = PlainPixelsOf(*mapped);
  EXPECT_EQ(resolved.components, 3);
  EXPECT_EQ(resolved.data, (Bytes{255, 0, 0, 0, 0, 255}));
}

}  // namespace
}  // namespace ulvexocr
