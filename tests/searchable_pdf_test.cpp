// Searchable PDFs read back with poppler's own tools, as a viewer reads them:
// pdftotext gives the text and where each word lies, pdftoppm renders the
// page, qpdf checks the file's structure.
#include "pdf/searchable_pdf.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/pdf_objects.h"
#include "tests/support/program.h"
#include "tests/support/test_documents.h"
#include "tests/support/test_images.h"

namespace ulvexocr::pdf {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::RunProgram;

// Reads the font file again on every call. SetUp asserts that the result is not empty, so each
// test can pass it straight to the writers.
Bytes Font() { return ReadFile(kDefaultGlyphlessFont); }

class SearchablePdfTest : public ::testing::Test {
 protected:
  // An ASSERT inside SetUp stops the test before its body runs, so no test goes on without a font.
  void SetUp() override {
    ASSERT_FALSE(Font().empty()) << kDefaultGlyphlessFont << " is missing (tesseract-ocr)";
    // The folder name carries the process id, so two test processes running at once keep apart.
    // Within one process, each test recreates the folder and tells its files apart by Save's name.
    folder_ = fs::temp_directory_path() / ("searchable_pdf_test." + std::to_string(::getpid()));
    fs::create_directories(folder_);
  }
  void TearDown() override {
    // Any KEEP in the environment, even an empty one, leaves the PDFs and renders behind for
    // inspection, because getenv only has to return non-null.
    if (!std::getenv("KEEP")) fs::remove_all(folder_);
  }

  std::string Save(const std::string& pdf, const std::string& name = "out.pdf") {
    const std::string path = (folder_ / name).string();
    // Binary mode passes the PDF's bytes through unchanged. The temporary stream is flushed and
    // closed at the end of the statement, so the file is complete before any tool reads it.
    std::ofstream(path, std::ios::binary) << pdf;
    return path;
  }

  // EXPECT_EQ does not stop the test. A failing tool records its stderr and still returns whatever
  // it printed, often nothing, so later checks fail with their own messages.
  static std::string Run(const std::string& program, std::vector<std::string> arguments) {
    const auto run = RunProgram(program, {.arguments = std::move(arguments)});
    EXPECT_EQ(run.status, 0) << program << ": " << run.err;
    return run.out;
  }

  fs::path folder_;
};

// A white RGB page of `width` × `height` pixels, raw.
PageImage WhitePage(int width, int height, double dpi = 0) {
  PageImage image;
  image.width = width;
  image.height = height;
  // Each pixel takes three 0xFF bytes, which is white RGB. The size_t cast comes before the
  // multiplication: 2480 × 1000 × 3 gives 7,440,000 bytes. A dpi of 0 leaves the resolution to the
  // writer, which treats it as 300.
  image.data.assign(static_cast<std::size_t>(width) * height * 3, 0xFF);
  image.dpi_x = image.dpi_y = dpi;
  return image;
}

TextLine Line(std::string text, double x, double y, double width, double height) {
  // The corners run clockwise from the top left, in pixels with y going down. Line("x", 200, 100,
  // 1200, 80) spans (200,100) to (1400,180).
  return {std::move(text), {{{x, y}, {x + width, y}, {x + width, y + height}, {x, y + height}}}};
}

// A field of pdfinfo's output, such as "Pages".
std::string InfoField(const std::string& info, const std::string& name) {
  // The anchor at the start or after a newline makes the name match only at the start of a line.
  // Group 2 captures the value after the colon and any spaces, up to the end of the line.
  const std::regex field("(^|\n)" + name + ": *([^\n]*)");
  std::smatch match;
  // A field that is absent gives an empty string, so a comparison against it fails and shows the
  // empty value.
  return std::regex_search(info, match, field) ? match[2].str() : std::string();
}

struct Word {
  double x_min, y_min, x_max, y_max;
  std::string text;
};

// pdftotext -bbox's words, in points.
std::vector<Word> Words(const std::string& html) {
  std::vector<Word> words;
  // The attributes must come in pdftotext's order, xMin, yMin, xMax, yMax. The word's text is
  // everything up to the next '<', taken as it stands in the HTML.
  const std::regex word(
      R"re(<word xMin="([0-9.]+)" yMin="([0-9.]+)" xMax="([0-9.]+)" yMax="([0-9.]+)">([^<]*)</word>)re");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), word); it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    words.push_back({std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4]), m[5]});
  }
  return words;
}

TEST_F(SearchablePdfTest, TextComesBackInOrderAndWhereItWasPut) {
  // 300 dpi: a pixel is 0.24 pt.
  Page page{WhitePage(2480, 1000), {}};
  // The boxes lie at y 100, 300 and 500, top to bottom, so the extracted text must keep that
  // order. The lines mix Latin, CJK and both.
  page.lines = {Line("Searchable scans, at last", 200, 100, 1200, 80),
                Line("扫描件可以搜索了", 200, 300, 800, 100),
                Line("Mixed 中文 and English", 200, 500, 1000, 60)};
  // std::span(&page, 1) passes one page without building a vector. The result converts to bool and
  // carries error() on failure.
  const auto pdf = WriteSearchablePdf(std::span(&page, 1), Font());
  ASSERT_TRUE(pdf) << pdf.error();
  const std::string path = Save(*pdf);

  // The output file "-" sends the text to stdout, which Run returns.
  const std::string text = Run("pdftotext", {path, "-"});
  const auto first = text.find("Searchable scans, at last");
  const auto second = text.find("扫描件可以搜索了");
  const auto third = text.find("Mixed 中文 and English");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  ASSERT_NE(third, std::string::npos) << text;
  // The order of the find positions shows that the text stream follows the lines' vertical order.
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);

  // "Searchable" starts at the line's box; its height is the box's.
  const auto words = Words(Run("pdftotext", {"-bbox", path, "-"}));
  const auto searchable = std::find_if(words.begin(), words.end(), [](const Word& w) { return w.text == "Searchable"; });
  ASSERT_NE(searchable, words.end());
  // One pixel is 72/300 = 0.24 pt. The expected values are 200 → 48 pt for x_min, 100 → 24 pt and
  // 180 → 43.2 pt for the top and bottom, and 1400 → 336 pt for the right end of "last".
  constexpr double kPt = 72.0 / 300;
  EXPECT_NEAR(searchable->x_min, 200 * kPt, 1);
  EXPECT_NEAR(searchable->y_min, 100 * kPt, 2);
  EXPECT_NEAR(searchable->y_max, 180 * kPt, 2);
  // The last word of the line ends where the box ends.
  const auto last = std::find_if(words.begin(), words.end(), [](const Word& w) { return w.text == "last"; });
  ASSERT_NE(last, words.end());
  EXPECT_NEAR(last->x_max, 1400 * kPt, 2);

  // This calls RunProgram directly, so only qpdf's exit status counts. Its stdout is not needed.
  EXPECT_EQ(RunProgram("qpdf", {.arguments = {"--check", path}}).status, 0);
}

// A vertical column is laid down its box: the text comes back whole and
// within the column.
TEST_F(SearchablePdfTest, VerticalColumnStaysInItsBox) {
  // The box is 100 px wide and 700 px tall, taller than wide. In points it spans x 192–216 and y
  // 24–192, and every word must stay inside it with 1 pt of slack.
  Page page{WhitePage(1000, 1000), {Line("竖排的一列文字", 800, 100, 100, 700)}};
  const auto pdf = WriteSearchablePdf(std::span(&page, 1), Font());
  ASSERT_TRUE(pdf) << pdf.error();
  const std::string path = Save(*pdf);
  EXPECT_NE(Run("pdftotext", {path, "-"}).find("竖排的一列文字"), std::string::npos);
  const auto words = Words(Run("pdftotext", {"-bbox", path, "-"}));
  ASSERT_FALSE(words.empty());
  constexpr double kPt = 72.0 / 300;
  for (const Word& word : words) {
    EXPECT_GE(word.x_min, 800 * kPt - 1) << word.text;
    EXPECT_LE(word.x_max, 900 * kPt + 1) << word.text;
    EXPECT_GE(word.y_min, 100 * kPt - 1) << word.text;
    EXPECT_LE(word.y_max, 800 * kPt + 1) << word.text;
  }
}

TEST_F(SearchablePdfTest, PageSizeFollowsTheImagesResolution) {
  const struct {
    double dpi;
    const char* size;  // pdfinfo's "Page size"
  } cases[] = {{0, "595.2 x 240 pts"}, {300, "595.2 x 240 pts"}, {72, "2480 x 1000 pts"}, {150, "1190.4 x 480 pts"}};
  for (const auto& c : cases) {
    // Each case saves to the same out.pdf, overwriting the one before, and pdfinfo reads it at
    // once.
    const Page page{WhitePage(2480, 1000, c.dpi), {}};
    const auto pdf = WriteSearchablePdf(std::span(&page, 1), Font());
    ASSERT_TRUE(pdf) << pdf.error();
    EXPECT_EQ(InfoField(Run("pdfinfo", {Save(*pdf)}), "Page size"), c.size) << c.dpi;
  }
}

// The picture rendered at the image's own resolution is the image again:
// RGB and grey raw, bilevel, and a JPEG stored byte for byte.
TEST_F(SearchablePdfTest, PagesRenderAsTheirImages) {
  QImage picture(240, 160, QImage::Format_RGB888);
  picture.fill(Qt::white);
  {
    // The scope ends the QPainter before the picture is read. The dark red block and the black
    // block give both colour and dark areas for the grey and bilevel cases.
    QPainter painter(&picture);
    painter.fillRect(20, 20, 100, 60, QColor(200, 30, 30));
    painter.fillRect(130, 90, 90, 50, Qt::black);
  }
  const auto raw_rgb = [&] {
    PageImage image{.data = {}, .width = 240, .height = 160, .components = 3, .dpi_x = 72, .dpi_y = 72};
    for (int y = 0; y < 160; ++y) {
      const uchar* row = picture.constScanLine(y);
      // Only 240 × 3 pixel bytes are copied from each scanline, so any alignment padding in the
      // QImage row never reaches the raw data.
      image.data.insert(image.data.end(), row, row + 240 * 3);
    }
    return image;
  };
  const auto raw_grey = [&] {
    PageImage image{.data = {}, .width = 240, .height = 160, .components = 1, .dpi_x = 72, .dpi_y = 72};
    const QImage grey = picture.convertToFormat(QImage::Format_Grayscale8);
    for (int y = 0; y < 160; ++y) image.data.insert(image.data.end(), grey.constScanLine(y), grey.constScanLine(y) + 240);
    return image;
  };
  const auto bilevel = [&] {
    // 1 bits are black; 240 pixels make 30 bytes a row.
    PageImage image{
        .data = {}, .width = 240, .height = 160, .components = 1, .bits = 1, .dpi_x = 72, .dpi_y = 72};
    const QImage grey = picture.convertToFormat(QImage::Format_Grayscale8);
    for (int y = 0; y < 160; ++y) {
      for (int x = 0; x < 240; x += 8) {
        std::uint8_t byte = 0;
        // The leftmost pixel goes to the most significant bit. A dark pixel at x, which has a
        // value below 128, sets bit 7 of its byte, so 0x80 means black then seven whites. 240 / 8
        // gives 30 whole bytes a row.
        for (int bit = 0; bit < 8; ++bit) byte |= (grey.pixelColor(x + bit, y).value() < 128 ? 1 : 0) << (7 - bit);
        image.data.push_back(byte);
      }
    }
    return image;
  };
  const Bytes jpeg = testing::EncodeImage(picture, "JPG");
  const auto jpeg_image = [&] {
    // The size and components come from the JPEG's own headers, so the PageImage describes exactly
    // the stream that will be embedded.
    const auto info = ReadJpegInfo(jpeg);
    EXPECT_TRUE(info) << info.error();
    return PageImage{.format = PageImage::Format::kJpeg, .data = jpeg, .width = info->width,
                     .height = info->height, .components = info->components, .dpi_x = 72, .dpi_y = 72};
  };
  // The grey expectation is converted back to RGB888, so it can be compared byte for byte with the
  // render. black_and_white uses the same threshold of 128 as the bilevel encoder.
  const QImage grey = picture.convertToFormat(QImage::Format_Grayscale8).convertToFormat(QImage::Format_RGB888);
  QImage black_and_white = grey;
  for (int y = 0; y < 160; ++y) {
    for (int x = 0; x < 240; ++x) {
      black_and_white.setPixelColor(x, y, grey.pixelColor(x, y).value() < 128 ? Qt::black : Qt::white);
    }
  }
  const struct {
    const char* name;
    PageImage image;
    // The references point at locals declared above, which outlive the cases array.
    const QImage& expected;
    double tolerance;  // mean difference per channel, 0 to 255
  } cases[] = {{"rgb", raw_rgb(), picture, 3},
               {"grey", raw_grey(), grey, 3},
               {"bilevel", bilevel(), black_and_white, 3},
               {"jpeg", jpeg_image(), picture, 5}};
  for (const auto& c : cases) {
    // Each page also carries a text line. Since the render must still match the image, that text
    // has to stay invisible.
    const Page page{c.image, {Line("hidden", 130, 10, 100, 30)}};
    const auto pdf = WriteSearchablePdf(std::span(&page, 1), Font());
    ASSERT_TRUE(pdf) << c.name << ": " << pdf.error();
    if (c.image.format == PageImage::Format::kJpeg) {
      // The whole JPEG must appear as one unbroken run inside the PDF, which only holds if its
      // bytes were embedded unchanged.
      EXPECT_NE(pdf->find(std::string(jpeg.begin(), jpeg.end())), std::string::npos) << "the JPEG was re-encoded";
    }
    const std::string path = Save(*pdf, std::string(c.name) + ".pdf");
    const std::string prefix = (folder_ / c.name).string();
    // Rendering at 72 dpi matches the images' 72 dpi, so 240 × 160 pixels come back as 240 × 160.
    // -singlefile writes prefix.png without a page suffix.
    Run("pdftoppm", {"-r", "72", "-png", "-singlefile", path, prefix});
    QImage rendered(QString::fromStdString(prefix + ".png"));
    ASSERT_EQ(rendered.size(), picture.size()) << c.name;
    rendered = rendered.convertToFormat(QImage::Format_RGB888);
    double difference = 0;
    for (int y = 0; y < 160; ++y) {
      for (int x = 0; x < 240 * 3; ++x) {
        difference += std::abs(rendered.constScanLine(y)[x] - c.expected.constScanLine(y)[x]);
      }
    }
    // The summed absolute differences are divided by 240 × 160 × 3 = 115,200 values to give a mean
    // per channel. The JPEG case compares against the original picture, so its tolerance also
    // absorbs the compression loss.
    EXPECT_LE(difference / (240 * 160 * 3), c.tolerance) << c.name;
  }
}

TEST_F(SearchablePdfTest, SeveralPagesInOrder) {
  std::vector<Page> pages;
  for (const char* word : {"first", "second", "third"}) {
    pages.push_back({WhitePage(600, 400), {Line(word, 50, 50, 300, 60)}});
  }
  const auto pdf = WriteSearchablePdf(pages, Font());
  ASSERT_TRUE(pdf) << pdf.error();
  const std::string path = Save(*pdf);
  EXPECT_EQ(InfoField(Run("pdfinfo", {path}), "Pages"), "3");
  // -f and -l limit pdftotext to one page, so each word must come back from its own page, in
  // order.
  for (int page = 1; page <= 3; ++page) {
    const std::string text =
        Run("pdftotext", {"-f", std::to_string(page), "-l", std::to_string(page), path, "-"});
    EXPECT_NE(text.find(std::vector<std::string>{"first", "second", "third"}[page - 1]), std::string::npos)
        << page << ": " << text;
  }
}

TEST_F(SearchablePdfTest, RefusesWhatCannotBeStored) {
  PageImage short_data = WhitePage(10, 10);
  // A 10 × 10 RGB page needs 300 bytes. Dropping one leaves 299, the figure the expected message
  // names.
  short_data.data.pop_back();
  PageImage sixteen_bits = WhitePage(10, 10);
  sixteen_bits.bits = 16;
  // The data is a single byte, but the refusal expected here is about the component count.
  PageImage cmyk_jpeg{.format = PageImage::Format::kJpeg, .data = {1}, .width = 10, .height = 10, .components = 4};
  const struct {
    std::vector<Page> pages;
    Bytes font;
    std::string error;
  } cases[] = {
      {{}, Font(), "at least one page"},
      {{{WhitePage(10, 10), {}}}, {}, "font is empty"},
      {{{PageImage{}, {}}}, Font(), "page 1: the image has no size"},
      {{{WhitePage(10, 10), {}}, {short_data, {}}}, Font(), "page 2: the image's data is 299 bytes, not the 300"},
      {{{sixteen_bits, {}}}, Font(), "bilevel, 8-bit grey or 8-bit RGB"},
      {{{cmyk_jpeg, {}}}, Font(), "a JPEG of 4 components"},
  };
  for (const auto& c : cases) {
    const auto pdf = WriteSearchablePdf(c.pages, c.font);
    ASSERT_FALSE(pdf) << c.error;
    // Only a substring of the error is checked, so the message may carry more context, such as the
    // page number.
    EXPECT_NE(pdf.error().find(c.error), std::string::npos) << pdf.error();
  }
}

// An existing PDF keeps what it has and gains the text, placed where the
// page, rendered at 300 dpi as the service renders it, showed each line;
// also on a page turned by /Rotate.
TEST_F(SearchablePdfTest, TextLayerOverAnExistingPdf) {
  const Bytes original = testing::TextPdf({{"Vector text stays"}, {"Second page"}}, 120, 60);
  const std::string original_path = Save(std::string(original.begin(), original.end()), "original.pdf");
  // The second page turned a quarter: shown 60 mm wide and 120 mm high.
  const std::string turned_path = (folder_ / "turned.pdf").string();
  // This rotates only page 2, by 90 degrees, through /Rotate, and page 1 stays as it was.
  ASSERT_EQ(RunProgram("qpdf", {.arguments = {original_path, "--rotate=+90:2", turned_path}}).status, 0);
  const Bytes input = ReadFile(turned_path);

  constexpr double kPt = 72.0 / 300;
  const std::vector<std::vector<TextLine>> lines = {
      {Line("recognised words", 100, 400, 600, 60)},
      {Line("turned page words", 200, 900, 450, 50)},
  };
  // The boxes are pixels of a 300 dpi render, one vector per page in page order. The counts must
  // match, as the next test shows.
  const auto pdf = AddTextLayer(input, lines, 300, Font());
  ASSERT_TRUE(pdf) << pdf.error();
  const std::string path = Save(*pdf, "layered.pdf");
  EXPECT_EQ(RunProgram("qpdf", {.arguments = {"--check", path}}).status, 0);
  // Each page's own objects are there, as they were: the text is added.
  testing::ExpectPagesKept(input, ReadFile(path));

  const std::string first = Run("pdftotext", {"-f", "1", "-l", "1", path, "-"});
  EXPECT_NE(first.find("Vector text stays"), std::string::npos) << first;
  EXPECT_NE(first.find("recognised words"), std::string::npos) << first;
  const std::string second = Run("pdftotext", {"-f", "2", "-l", "2", path, "-"});
  EXPECT_NE(second.find("Second page"), std::string::npos) << second;
  EXPECT_NE(second.find("turned page words"), std::string::npos) << second;

  const struct {
    int page;
    const char* word;
    double x, y;  // the box's top-left, rendered pixels
  } placed[] = {{1, "recognised", 100, 400}, {2, "turned", 200, 900}};
  for (const auto& c : placed) {
    const auto words = Words(Run("pdftotext", {"-bbox", "-f", std::to_string(c.page), "-l",
                                               std::to_string(c.page), path, "-"}));
    const auto word = std::find_if(words.begin(), words.end(), [&](const Word& w) { return w.text == c.word; });
    ASSERT_NE(word, words.end()) << c.word;
    EXPECT_NEAR(word->x_min, c.x * kPt, 2) << c.word;
    EXPECT_NEAR(word->y_min, c.y * kPt, 2) << c.word;
  }

  // The pages look as they did: the text is invisible.
  for (const auto& [name, file] : {std::pair{"before", turned_path}, std::pair{"after", path}}) {
    // pdftoppm appends the page number, giving before-1.png, before-2.png and so on. The check
    // below reads these names.
    Run("pdftoppm", {"-r", "50", "-png", file, (folder_ / name).string()});
  }
  for (const char* page : {"-1.png", "-2.png"}) {
    const QImage before(QString::fromStdString((folder_ / "before").string() + page));
    const QImage after(QString::fromStdString((folder_ / "after").string() + page));
    ASSERT_FALSE(before.isNull()) << page;
    // QImage equality is exact, so the text layer must leave every pixel unchanged.
    EXPECT_EQ(before, after) << page;
  }
}

TEST_F(SearchablePdfTest, TextLayerRefusesWhatItCannotRead) {
  // A two-page PDF with one page of lines produces the count mismatch in the second case.
  const Bytes two_pages = testing::TextPdf({{"one"}, {"two"}});
  const std::vector<std::vector<TextLine>> one_page = {{Line("x", 0, 0, 10, 10)}};
  const struct {
    Bytes pdf;
    std::span<const std::vector<TextLine>> pages;
    std::string error;
  } cases[] = {
      {Bytes{'n', 'o', 't'}, one_page, "the PDF could not be read"},
      {two_pages, one_page, "the PDF has 2 pages, but 1 were recognised"},
  };
  for (const auto& c : cases) {
    const auto pdf = AddTextLayer(c.pdf, c.pages, 300, Font());
    ASSERT_FALSE(pdf) << c.error;
    EXPECT_NE(pdf.error().find(c.error), std::string::npos) << pdf.error();
  }
}

TEST(ReadJpegInfoTest, SizeComponentsAndResolution) {
  QImage picture(33, 17, QImage::Format_RGB888);
  picture.fill(Qt::gray);
  // 11811 dots per metre × 0.0254 m per inch gives about 300 dots per inch.
  picture.setDotsPerMeterX(11811);  // 300 dpi
  picture.setDotsPerMeterY(11811);
  const auto info = ReadJpegInfo(testing::EncodeImage(picture, "JPG"));
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->width, 33);
  EXPECT_EQ(info->height, 17);
  EXPECT_EQ(info->components, 3);
  EXPECT_NEAR(info->dpi_x, 300, 1);

  // A second encoding of the same picture supplies the prefix for the truncated case.
  const Bytes whole = testing::EncodeImage(picture, "JPG");
  const struct {
    Bytes bytes;
    const char* error;
  } bad[] = {{{}, "not a JPEG"},
             {{0xFF, 0xD8, 0xFF, 0xE0, 0x00}, "no frame header"},
             {Bytes(whole.begin(), whole.begin() + 30), "cut short"},
             {{0xFF, 0xD8, 0x00, 0x00, 0x00, 0x00}, "marker is missing"}};
  for (const auto& c : bad) {
    // Each malformed input must fail, and its error must contain the expected phrase.
    const auto got = ReadJpegInfo(c.bytes);
    ASSERT_FALSE(got) << c.error;
    EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
  }
}

}  // namespace
}  // namespace ulvexocr::pdf
