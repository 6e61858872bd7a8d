// `ulvexocr --format pdf` against the real service with the PP-OCR engine:
// searchable PDFs of a PNG, a JPEG (stored byte for byte), a two-page TIFF
// and a PDF (its own content kept), read back with poppler's tools.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QBuffer>
#include <QFont>
#include <QImage>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QString>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/pdf_objects.h"
#include "tests/support/program.h"
#include "tests/support/shared_service.h"
#include "tests/support/test_documents.h"
#include "tests/support/test_images.h"

namespace ulvexocr {
namespace {

namespace fs = std::filesystem;
using testing::EncodeImage;
using testing::ReadFile;
using testing::RenderLines;
using testing::RunProgram;

constexpr char kCommand[] = ULVEXOCR_BIN_DIR "/ulvexocr";

// Text with its blanks left out: how the page was laid out into lines and
// words is not what these tests are about.
std::string Squeezed(std::string text) {
  std::erase_if(text, [](char c) { return c == ' ' || c == '\n' || c == '\f'; });
  return text;
}

std::string Output(const std::string& program, const std::vector<std::string>& arguments) {
  const auto run = RunProgram(program, {.arguments = arguments});
  EXPECT_EQ(run.status, 0) << program << ": " << run.err;
  return run.out;
}

class PdfCommandTest : public testing::SharedServiceTest<PdfCommandTest> {
 public:
  static std::vector<std::string> ServiceArguments() { return {"--engine", "paddle", "--engines", "2"}; }

  static void SetUpTestSuite() {
    if (!testing::HavePaddleFiles()) return;
    testing::SharedServiceTest<PdfCommandTest>::SetUpTestSuite();
  }

 protected:
  void SetUp() override {
    if (!testing::HavePaddleFiles()) GTEST_SKIP() << testing::kNoPaddleFiles;
    testing::SharedServiceTest<PdfCommandTest>::SetUp();
    folder_ = fs::path(::testing::TempDir()) / ("pdf_command_test." + std::to_string(getpid()));
    fs::create_directories(folder_);
  }
  void TearDown() override {
    if (!std::getenv("KEEP")) fs::remove_all(folder_);
  }

  std::string Write(const Bytes& bytes, const std::string& name) {
    const fs::path path = folder_ / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path.string();
  }

  fs::path folder_;
};

const std::vector<std::string> kPageLines = {"Searchable pages at last", "可以搜索和复制的文字"};

// A PDF of two pages: one with text of its own, one only a picture of text,
// as a scanner makes.
Bytes TextAndScanPdf(const QImage& scan) {
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  {
    QPdfWriter writer(&buffer);
    writer.setResolution(300);
    writer.setPageSize(QPageSize(QSizeF(150, 80), QPageSize::Millimeter));
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    QPainter painter(&writer);
    QFont font("DejaVu Sans");
    font.setPixelSize(48);
    painter.setFont(font);
    painter.drawText(60, 120, "Original vector text");
    writer.newPage();
    painter.drawImage(QPoint(0, 0), scan);
  }
  return Bytes(data.begin(), data.end());
}

QImage Page() {
  testing::TextLayout layout;
  layout.family = "Noto Sans CJK SC";
  return RenderLines(kPageLines, layout);
}

TEST_F(PdfCommandTest, ImagesAndDocumentsBecomeSearchablePdfs) {
  const QImage page = Page();
  const Bytes jpeg = EncodeImage(page, "JPG");
  testing::TextLayout latin;
  const std::vector<QImage> tiff_pages = {RenderLines({"First page here"}, latin),
                                          RenderLines({"Second page there"}, latin)};
  const std::vector<std::string> inputs = {
      Write(EncodeImage(page, "PNG"), "page.png"),
      Write(jpeg, "photo.jpg"),
      Write(testing::MultiPageTiff(tiff_pages), "pages.tif"),
      Write(TextAndScanPdf(page), "document.pdf"),
  };
  const fs::path out = folder_ / "out";
  std::vector<std::string> arguments = {"--url", service_->url(), "--format", "pdf", "-j", "2", "-o", "out"};
  for (const std::string& input : inputs) arguments.push_back(fs::path(input).filename().string());
  const auto run = RunProgram(kCommand, {.arguments = arguments,
                                         .environment = {{"ULVEXOCR_SIGNATURE", testing::kTestSignature}},
                                         .working_directory = folder_.string()});
  ASSERT_EQ(run.status, 0) << run.err;

  for (const char* name : {"page.png.pdf", "photo.jpg.pdf", "pages.tif.pdf", "document.pdf.pdf"}) {
    SCOPED_TRACE(name);
    const std::string pdf = (out / name).string();
    ASSERT_TRUE(fs::exists(pdf));
    EXPECT_EQ(RunProgram("qpdf", {.arguments = {"--check", pdf}}).status, 0);
  }
  for (const char* name : {"page.png.pdf", "photo.jpg.pdf"}) {
    SCOPED_TRACE(name);
    const std::string text = Squeezed(Output("pdftotext", {(out / name).string(), "-"}));
    for (const std::string& line : kPageLines) EXPECT_NE(text.find(Squeezed(line)), std::string::npos) << text;
  }

  // "Searchable" lies where it was drawn: from the left margin, on the first
  // line, in the page's points.
  const std::string page_pdf = (out / "page.png.pdf").string();
  const std::string info = Output("pdfinfo", {page_pdf});
  std::smatch size;
  ASSERT_TRUE(std::regex_search(info, size, std::regex(R"(Page size: +([0-9.]+) x ([0-9.]+) pts)")));
  const double scale = std::stod(size[1]) / page.width();
  const std::string words = Output("pdftotext", {"-bbox", page_pdf, "-"});
  std::smatch word;
  ASSERT_TRUE(std::regex_search(words, word, std::regex(R"re(xMin="([0-9.]+)" yMin="([0-9.]+)"[^>]*>Searchable<)re")))
      << words;
  const testing::TextLayout layout;
  EXPECT_NEAR(std::stod(word[1]), layout.margin * scale, 6 * scale);
  EXPECT_LT(std::stod(word[2]), (layout.margin + layout.pixel_size) * scale);

  // The JPEG is in the PDF as it was sent, not decoded and encoded again.
  const Bytes jpeg_pdf = ReadFile((out / "photo.jpg.pdf").string());
  EXPECT_NE(std::search(jpeg_pdf.begin(), jpeg_pdf.end(), jpeg.begin(), jpeg.end()), jpeg_pdf.end());

  // Each TIFF page's text on its own page.
  const std::string tiff_pdf = (out / "pages.tif.pdf").string();
  EXPECT_NE(Output("pdfinfo", {tiff_pdf}).find("Pages:           2"), std::string::npos);
  EXPECT_NE(Squeezed(Output("pdftotext", {"-f", "1", "-l", "1", tiff_pdf, "-"})).find("Firstpagehere"),
            std::string::npos);
  EXPECT_NE(Squeezed(Output("pdftotext", {"-f", "2", "-l", "2", tiff_pdf, "-"})).find("Secondpagethere"),
            std::string::npos);

  // The PDF keeps its pages' objects as they were and its own text, alone
  // on its page, gains the scan's, and looks as it did.
  const std::string document_pdf = (out / "document.pdf.pdf").string();
  testing::ExpectPagesKept(ReadFile(inputs[3]), ReadFile(document_pdf));
  EXPECT_EQ(Output("pdftotext", {"-f", "1", "-l", "1", document_pdf, "-"}),
            Output("pdftotext", {"-f", "1", "-l", "1", inputs[3], "-"}));
  const std::string scan_text = Squeezed(Output("pdftotext", {"-f", "2", "-l", "2", document_pdf, "-"}));
  for (const std::string& line : kPageLines) EXPECT_NE(scan_text.find(Squeezed(line)), std::string::npos) << scan_text;
  Output("pdftoppm", {"-r", "50", "-png", inputs[3], (folder_ / "before").string()});
  Output("pdftoppm", {"-r", "50", "-png", document_pdf, (folder_ / "after").string()});
  for (const char* page_file : {"-1.png", "-2.png"}) {
    const QImage before(QString::fromStdString((folder_ / "before").string() + page_file));
    ASSERT_FALSE(before.isNull()) << page_file;
    EXPECT_EQ(before, QImage(QString::fromStdString((folder_ / "after").string() + page_file))) << page_file;
  }
}

TEST_F(PdfCommandTest, PdfNeedsAnOutputFolder) {
  const auto run = RunProgram(kCommand, {.arguments = {"--url", service_->url(), "--format", "pdf", "x.png"}});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("--format pdf writes a PDF per file: give --output-dir DIR"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace ulvexocr
