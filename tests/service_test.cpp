// The recognition service: its pure parts, then the real program end to end
// on loopback, recognising images rendered here with Qt.
#include "service/service.h"
#include "service/reply_bodies.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <QImage>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "encoding/base64.h"
#include "encoding/percent.h"
#include "encoding/utf8.h"
#include "protocol/protocol.h"
#include "client/request.h"
#include "engine/tesseract_engine.h"
#include "engine/text_lines.h"
#include "settings/settings.h"
#include "tests/support/program.h"
#include "tests/support/service_process.h"
#include "tests/support/shared_service.h"
#include "tests/support/test_documents.h"
#include "tests/support/test_images.h"

namespace ulvexocr {
namespace {

using testing::EncodeImage;
using testing::ReadFile;
using testing::ServiceOptions;
using testing::ServiceProcess;
using testing::SharedServiceTest;
using namespace std::chrono_literals;

constexpr char kClientProgram[] = ULVEXOCR_BIN_DIR "/ulvexocr";

// ---------------------------------------------------------------------------
// Line clean-up and reply bodies

TEST(TextLinesTest, RemovesBlanksBetweenCjkCharacters) {
  // Each case pairs an input for RemoveBlanksBetweenCjk with its expected output. A blank is
  // dropped only when the characters on both sides are CJK. So "中 文 OCR 测 试" keeps the blanks that
  // touch "OCR" and loses the two between ideographs. Hangul, tabs, a lone blank at either end and
  // invalid or cut-short UTF-8 all leave the text unchanged.
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"中 文", "中文"},
      {"中   文", "中文"},
      {"今 天 天 气 很 好", "今天天气很好"},
      {"中 文 OCR 测 试", "中文 OCR 测试"},
      {"OCR 中 文", "OCR 中文"},
      {"a b", "a b"},
      {"中 。", "中。"},                                  // CJK punctuation
      {"（ 中 ）", "（中）"},                             // full-width forms
      {"ひ ら が な カ タ", "ひらがなカタ"},              // kana
      {"한국 어", "한국 어"},                             // Korean keeps its word blanks
      {"\U00020000 \U00020001", "\U00020000\U00020001"},  // extension B
      {"中 \xFF 文", "中 \xFF 文"},                       // invalid UTF-8 counts as non-CJK
      {"中 \xE4\xB8 文", "中 \xE4\xB8 文"},               // so does a CJK character cut short
      {"中\t文", "中\t文"},                               // only blanks go
      {" 中 ", " 中 "},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Streaming the input into the message names the failing case, since the table has no names of
    // its own.
    EXPECT_EQ(RemoveBlanksBetweenCjk(c.in), c.out) << c.in;
  }
  // IsCjk takes a code point, not UTF-8 bytes, so char32_t literals and plain integers can both be
  // passed.
  EXPECT_TRUE(IsCjk(U'中'));
  // 0x4E00 and 0x9FFF are the first and last code points of the main CJK Unified Ideographs block;
  // both must count, so the range is inclusive at each end.
  EXPECT_TRUE(IsCjk(0x4E00));
  EXPECT_TRUE(IsCjk(0x9FFF));
  EXPECT_FALSE(IsCjk(0x4DC0));  // hexagram symbols, between extension A and the main block
  EXPECT_FALSE(IsCjk(U'A'));
  EXPECT_FALSE(IsCjk(U'é'));
  EXPECT_FALSE(IsCjk(0xAC00));  // Hangul
}

// TextToLines splits on "\n" and also strips the "\r" of "\r\n". It trims blanks around each line,
// drops lines that end up empty and removes blanks between CJK characters. So "  one \n\n two\r\n中
// 文\n \n" gives three lines.
TEST(TextLinesTest, SplitsTrimsAndDropsEmptyLines) {
  EXPECT_EQ(TextToLines("  one \n\n two\r\n中 文\n \n"), (std::vector<std::string>{"one", "two", "中文"}));
  // Empty input and input of only newlines and blanks both give an empty vector, never a vector
  // holding one empty string.
  EXPECT_EQ(TextToLines(""), std::vector<std::string>{});
  EXPECT_EQ(TextToLines("\n\n  \n"), std::vector<std::string>{});
  // A last line without a trailing newline is still returned.
  EXPECT_EQ(TextToLines("last"), std::vector<std::string>{"last"});
}

TEST(ReplyFormatTest, WritesCompactAsciiJson) {
  const struct {
    std::vector<std::string> lines;
    std::string_view body;
  } cases[] = {
      {{}, R"({"lines":[]})"},
      {{"Line1", "Line2"}, R"({"lines":["Line1","Line2"]})"},
      {{"中文", "OK"}, R"({"lines":["\u4e2d\u6587","OK"]})"},
      {{"\U0001F600"}, R"({"lines":["\ud83d\ude00"]})"},
      {{"say \"hi\"", "a\\b", "a/b"}, R"({"lines":["say \"hi\"","a\\b","a/b"]})"},
      {{std::string("\x01\t\n", 3)}, R"({"lines":["\u0001\t\n"]})"},
      {{"bad \xFF byte"}, R"({"lines":["bad \ufffd byte"]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLinesReply(c.lines), c.body);
  }
  // The error reply is a one-member object, and quotes inside the message are escaped like any
  // JSON string.
  EXPECT_EQ(FormatErrorReply("wrong \"sig\""), R"({"error":"wrong \"sig\""})");
}

TEST(ReplyFormatTest, WritesPagesWithTheirLinesInUtf8) {
  // The first page has two lines, and the second line's box reaches past the page on three sides,
  // to check clamping.
  const std::vector<RecognizedPage> pages = {
      {.width = 200,
       .height = 100,
       .lines = {{.text = "中文 OK", .confidence = 0.98765f,
                  .box = {{{10.4f, 5.6f}, {150, 5}, {150.5f, 30}, {10, 30}}}, .paragraph = 0},
                 // Corners beyond the page are brought onto it.
                 {.text = "bad \xFF", .confidence = 1, .box = {{{-3, 40}, {250, 40}, {250, 120}, {-3, 120}}},
                  .paragraph = 1}}},
      {.width = 50, .height = 40, .lines = {}},
  };
  // Unlike the lines reply, the pages reply keeps UTF-8 text unescaped, and the invalid byte is
  // replaced by raw bytes rather than an escape. Confidence is rounded to three decimals (0.98765
  // -> 0.988), and a whole 1 is written as 1.0. Box coordinates are rounded to the nearest integer
  // (10.4 -> 10, 5.6 -> 6, 150.5 -> 151) and clamped to the page (-3 -> 0; 250 -> 200 and 120 ->
  // 100 on a 200 x 100 page).
  EXPECT_EQ(FormatPagesReply(pages),
            R"({"pages":[{"width":200,"height":100,"lines":[)"
            R"({"text":"中文 OK","confidence":0.988,"box":[[10,6],[150,5],[151,30],[10,30]],"paragraph":0},)"
            R"({"text":"bad )" "\xEF\xBF\xBD" R"(","confidence":1.0,"box":[[0,40],[200,40],[200,100],[0,100]],"paragraph":1}]},)"
            R"({"width":50,"height":40,"lines":[]}]})");
  // No pages gives an empty "pages" array, not an error.
  EXPECT_EQ(FormatPagesReply({}), R"({"pages":[]})");
}

// ---------------------------------------------------------------------------
// Images and helpers for the end-to-end tests

// From fonts-dejavu-core and fonts-noto-cjk. The CJK font's Latin letters
// stand so close that Tesseract joins words.
const QString kLatinFont = "DejaVu Sans";
// Chosen for the CJK renderings; Latin text stays in kLatinFont because of the joining noted
// above.
const QString kCjkFont = "Noto Sans CJK SC";
// Used only for the 11-pixel Chinese case, where small CJK text must still be read.
const QString kWenQuanYiFont = "WenQuanYi Zen Hei";  // fonts-wqy-zenhei

// Three lines each for English and Chinese. The recognition tests compare against them exactly, so
// changing a word means checking that every engine still reads it.
const std::vector<std::string> kEnglishLines = {"Recognition works offline", "The quick brown fox 2026",
                                                "jumps over the lazy dog"};
const std::vector<std::string> kChineseLines = {"今天天气很好", "我们在本机识别文字", "中文识别测试"};

// Large text, far apart: what the exact results below were checked with.
QImage RenderLines(const std::vector<std::string>& lines, const QString& family) {
  // Every end-to-end case rendered through this wrapper shares one font size, margin and line
  // spacing. Changing them can change what the engines read.
  return testing::RenderLines(lines,
                              {.family = family, .pixel_size = 48, .margin = 60, .line_step_percent = 200});
}

std::string WriteTempFile(const Bytes& bytes, const std::string& name) {
  // The process id in the name keeps test processes that run at once from writing the same file.
  // The caller removes the file when done.
  const std::string path = ::testing::TempDir() + "service_test_" + std::to_string(getpid()) + "_" + name;
  // The stream is a temporary, so the file is flushed and closed before the path is returned and
  // handed to another program.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Unlike TextToLines, this keeps empty pieces. "a\nb\n" split on "\n" gives {"a", "b", ""}, and
// the JSON-output test relies on that trailing empty piece.
std::vector<std::string> SplitLines(std::string_view text, std::string_view separator) {
  std::vector<std::string> lines;
  // Empty text gives no pieces at all, rather than one empty piece.
  if (text.empty()) return lines;
  std::size_t start = 0;
  while (true) {
    // When no separator is left, end is npos and substr takes the rest of the text, so the last
    // piece needs no special case.
    const std::size_t end = text.find(separator, start);
    lines.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return lines;
    // Skipping the whole separator matters for "\r\n": advancing by one would leave a "\n" at the
    // start of the next piece.
    start = end + separator.size();
  }
}

// The lines as the ulvexocr command prints them.
std::string AsOutputLines(const std::vector<std::string>& lines) {
  // Each line, the last included, ends in "\n", matching the command's output exactly; no lines
  // gives "".
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// What the test services are started with (see ServiceOptions).
std::string Signature() { return testing::kTestSignature; }

// A body with the client's three fields and any values.
std::string FormBody(std::string_view text, std::string_view signature, std::string_view image) {
  // The three fields go in a fixed order, each value percent-encoded. The malformed-request cases
  // use this to build bodies with a wrong signature, a missing data-URL opening or broken Base64
  // that the real builder would never produce.
  return std::string(kTextField) + "=" + PercentEncode(text) + "&" + kSignatureField + "=" +
         PercentEncode(signature) + "&" + kImageField + "=" + PercentEncode(image);
}

// The same builder the client uses, with the test signature, so a refusal of this body points at
// the service and not at the test.
std::string ImageBody(const Bytes& image) { return BuildRequestBody(Signature(), image); }

struct RawReply {
  // Status 0 and empty strings mean no HTTP reply arrived at all: the connection failed or the
  // read timed out.
  int status = 0;
  std::string content_type, body;
};

RawReply Post(int port, const std::string& body, const std::string& content_type = kFormContentType,
              const std::string& path = kRecognitionPath) {
  httplib::Client client("127.0.0.1", port);
  // The long read timeout covers slow recognitions of large or many-page inputs on a busy machine.
  client.set_read_timeout(120s);
  const auto reply = client.Post(path, body, content_type);
  // httplib's Result converts to false when no response came back; an empty RawReply is returned
  // then.
  if (!reply) return {};
  return {reply->status, reply->get_header_value("Content-Type"), reply->body};
}

std::vector<std::string> LinesOf(const RawReply& reply) {
  // Parsing with no callback and exceptions off yields a discarded value on bad JSON. is_object()
  // is then false and the test records a failure instead of throwing.
  const auto json = nlohmann::json::parse(reply.body, nullptr, false);
  if (!json.is_object() || !json.contains("lines")) {
    ADD_FAILURE() << "no lines in reply " << reply.status << " " << reply.body;
    return {};
  }
  // get<> throws if "lines" is not an array of strings, which would also fail the test.
  return json["lines"].get<std::vector<std::string>>();
}

std::vector<std::string> TesseractCommandLines(const std::string& path, const std::string& languages) {
  // Page segmentation mode 3 and a one-thread OpenMP limit are given to the tesseract command. Its
  // output is then passed through the same TextToLines clean-up the service uses, so the two sides
  // are compared after identical trimming and CJK blank removal.
  const testing::ProgramRun run =
      testing::RunProgram("tesseract", {.arguments = {path, "stdout", "-l", languages, "--psm", "3"},
                                        .environment = {{"OMP_THREAD_LIMIT", "1"}}});
  // A failed run is recorded but still returns what it printed, so the comparison that follows
  // shows what went wrong.
  EXPECT_EQ(run.status, 0) << "tesseract " << path;
  return TextToLines(run.out);
}

// The lines of a pages reply, checked against where they were drawn: the
// same texts in the same order, each box within `slack` pixels of the
// line's cell, confidences in (0, 1]. Gives the paragraph numbers.
std::vector<int> CheckPages(const nlohmann::json& json, const testing::DrawnPage& drawn, int slack) {
  // Exactly one page is expected, since every page checked here is rendered as a single image.
  if (!json.is_object() || !json.contains("pages") || json["pages"].size() != 1) {
    ADD_FAILURE() << "not one page in " << json.dump();
    return {};
  }
  const auto& page = json["pages"][0];
  // The reported size must be the size of the image as drawn, not of any enlarged or turned copy
  // the engine worked on.
  EXPECT_EQ(page["width"], drawn.image.width());
  EXPECT_EQ(page["height"], drawn.image.height());
  std::vector<std::string> texts, expected;
  for (const auto& line : drawn.lines) expected.push_back(line.text);
  for (const auto& line : page["lines"]) texts.push_back(line["text"]);
  EXPECT_EQ(texts, expected) << json.dump();
  std::vector<int> paragraphs;
  // Bounded by both counts, so a missing or extra line cannot index past either list. The text
  // comparison above already reports the mismatch.
  for (std::size_t i = 0; i < page["lines"].size() && i < drawn.lines.size(); ++i) {
    const auto& line = page["lines"][i];
    const QRect cell = drawn.lines[i].rect;
    SCOPED_TRACE(drawn.lines[i].text);
    const double confidence = line["confidence"];
    EXPECT_GT(confidence, 0);
    EXPECT_LE(confidence, 1);
    // QRect's right() and bottom() are inclusive, one less than left plus width. A cell at x 10,
    // 100 wide has right() 109, so its right edge is 110. The corners go clockwise from the
    // top-left, the order the reply uses.
    const QPoint corners[] = {cell.topLeft(), QPoint(cell.right() + 1, cell.top()),
                              QPoint(cell.right() + 1, cell.bottom() + 1), QPoint(cell.left(), cell.bottom() + 1)};
    for (int k = 0; k < 4; ++k) {
      // Each coordinate may differ from the drawn cell by at most slack pixels, independently for
      // x and y.
      EXPECT_NEAR(line["box"][k][0].get<int>(), corners[k].x(), slack) << "corner " << k << " x";
      EXPECT_NEAR(line["box"][k][1].get<int>(), corners[k].y(), slack) << "corner " << k << " y";
    }
    paragraphs.push_back(line["paragraph"]);
  }
  return paragraphs;
}

// ---------------------------------------------------------------------------
// One service for the tests that only send requests.

std::vector<int> CheckPagesReply(const RawReply& reply, const testing::DrawnPage& drawn, int slack) {
  // Status and content type are checked here, before the body is parsed, so a refusal shows its
  // body in the message.
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.content_type, "application/json; charset=utf-8");
  return CheckPages(nlohmann::json::parse(reply.body, nullptr, false), drawn, slack);
}


// One service process is shared by every test of this suite, started with two engines and a
// 4,000,000-byte body cap. The "body over the cap" case below expects exactly that cap in its
// message.
class ServiceTest : public SharedServiceTest<ServiceTest> {
 public:
  static std::vector<std::string> ServiceArguments() {
    return {"--engines", "2", "--max-body-bytes", "4000000"};
  }

 protected:
  // Goes through the client library, with the shared service's URL and the test signature, rather
  // than posting raw requests.
  static std::expected<std::string, RecognitionError> Recognize(const Bytes& image) {
    return RecognizeImage(image, Settings{service_->url(), Signature()});
  }
};

// Each text is checked two ways: through the client library, which returns lines joined by "\r\n",
// and through the command, which prints each line ending in "\n".
TEST_F(ServiceTest, RecognisesRenderedLinesEndToEnd) {
  const struct {
    const char* name;
    std::vector<std::string> lines;
    QString family;
  } cases[] = {
      {"english", kEnglishLines, kLatinFont},
      {"chinese", kChineseLines, kCjkFont},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QImage image = RenderLines(c.lines, c.family);
    // JPEG's lossy compression must not change what is read at this size.
    for (const char* format : {"PNG", "JPG"}) {
      SCOPED_TRACE(format);
      const Bytes bytes = EncodeImage(image, format);
      const auto text = Recognize(bytes);
      ASSERT_TRUE(text) << DescribeError(text.error());
      EXPECT_EQ(SplitLines(*text, "\r\n"), c.lines);

      const std::string path = WriteTempFile(bytes, std::string(c.name) + "." + format);
      const testing::ProgramRun cli = testing::RunProgram(
          kClientProgram,
          {.arguments = {path},
           .environment = {{kServiceUrlSetting, service_->url()}, {kSignatureSetting, Signature()}}});
      EXPECT_EQ(cli.status, 0) << cli.err;
      EXPECT_EQ(cli.out, AsOutputLines(c.lines));
      // The temporary image is removed only after the command has read it.
      std::remove(path.c_str());
    }
  }
}

TEST_F(ServiceTest, ImageWithoutTextGivesNoLines) {
  // A blank white page: the service must answer 200 with no lines, not an error.
  QImage blank(400, 300, QImage::Format_RGB32);
  blank.fill(Qt::white);
  const Bytes png = EncodeImage(blank, "PNG");
  const RawReply reply = Post(service_->port(), ImageBody(png));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(reply.body, R"({"lines":[]})");
  const auto text = Recognize(png);
  ASSERT_TRUE(text) << DescribeError(text.error());
  // With no lines the client library returns an empty string, not an error.
  EXPECT_EQ(*text, "");
}

// Pages of columns, drawn row by row: read column by column through both
// endpoints, with their boxes and paragraph numbers. A heading across the
// columns is read before them.
void ReadsColumnPagesInOrder(int port) {
  // Each case lists the paragraph number of every drawn line in reading order. An empty string in
  // a column or in the headings leaves a gap that starts a new paragraph. In the first case the
  // left column gives 0, 0 and then 1 after its gap, and the right column 2, 2, 2. The gap lines
  // are not themselves drawn lines, so six numbers match six texts.
  const struct {
    const char* name;
    std::vector<std::string> headings;
    std::vector<std::vector<std::string>> columns;
    std::vector<int> paragraphs;
  } cases[] = {
      {"two columns, the left one in two paragraphs",
       {},
       {{"Left column first line", "the second line here", "", "a new paragraph starts"},
        {"Right column first line", "more words on the right", "the last line of all"}},
       {0, 0, 1, 2, 2, 2}},
      {"three columns",
       {},
       {{"First column begins", "with two lines"},
        {"Second column follows", "in the middle", "of the page"},
        {"Third column ends", "on the right"}},
       {0, 0, 1, 1, 1, 2, 2}},
      {"a heading across two columns",
       {"The heading runs across both of the columns", ""},
       {{"Left column under it", "the second line here"}, {"Right column under it", "the last line of all"}},
       {0, 1, 1, 2, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::DrawnPage drawn = testing::RenderLineColumns(
        c.columns, {.pixel_size = 32, .margin = 40, .line_step_percent = 150}, 100, c.headings);
    // PNG, so that no compression artefact moves the edges the boxes are checked against.
    const Bytes png = EncodeImage(drawn.image, "PNG");
    std::vector<std::string> expected;
    // The expected texts come from what was actually drawn, in reading order, not from the columns
    // as given.
    for (const auto& line : drawn.lines) expected.push_back(line.text);
    // The same page is sent to both endpoints: the lines endpoint must give the texts in column
    // order, and the pages endpoint the same texts with boxes within 8 pixels and these paragraph
    // numbers.
    EXPECT_EQ(LinesOf(Post(port, ImageBody(png))), expected);
    EXPECT_EQ(CheckPagesReply(Post(port, ImageBody(png), kFormContentType, kPagesPath), drawn, 8),
              c.paragraphs);
  }
}

// The function takes a port so that the PP-OCR suite can run the same cases against its own
// service.
TEST_F(ServiceTest, ReadsColumnPagesInOrderWithTheirBoxes) { ReadsColumnPagesInOrder(service_->port()); }

// Boxes on the page as it is seen: an image turned by its EXIF tag, and
// small text that the engine reads enlarged, give boxes where the lines are
// in the upright, original-size image.
TEST_F(ServiceTest, PagesGiveEachLineItsBoxAndConfidence) {
  const struct {
    const char* name;
    int pixel_size, orientation;
  } cases[] = {{"large", 48, 1}, {"stored sideways (EXIF 6)", 32, 6}, {"small, read enlarged", 14, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::DrawnPage drawn = testing::RenderLineColumns(
        {{"Recognition works offline", "The quick brown fox 2026"}},
        {.pixel_size = c.pixel_size, .margin = c.pixel_size, .line_step_percent = 150}, 0);
    // StoredForOrientation turns the drawn page the other way and the tag records the turn, so a
    // viewer that honours the tag shows the drawn page. The expected boxes are therefore the drawn
    // ones.
    const Bytes image = c.orientation == 1 ? EncodeImage(drawn.image, "PNG")
                                           : testing::WithExifOrientation(
                                                 EncodeImage(testing::StoredForOrientation(drawn.image, c.orientation), "JPG"),
                                                 c.orientation);
    CheckPagesReply(Post(service_->port(), ImageBody(image), kFormContentType, kPagesPath), drawn,
                    std::max(4, c.pixel_size / 4));
  }
}

// `ulvexocr --format json` over several files at once: one line per file,
// in the order of the files, each with its page's size, its lines' boxes
// where they were drawn and their confidences; with -o, the same lines in
// one .json file per image.
TEST_F(ServiceTest, CommandWritesJsonLinesInTheOrderOfTheFiles) {
  // Four files of different line counts, so that a mix-up of files or their order shows.
  const std::vector<std::vector<std::string>> texts = {
      {"First file here"}, {"The second one", "has two lines"}, {"Third of four"}, {"And the last"}};
  std::vector<testing::DrawnPage> drawn;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    drawn.push_back(testing::RenderLineColumns({texts[i]}, {.pixel_size = 32, .margin = 32, .line_step_percent = 150}, 0));
    paths.push_back(WriteTempFile(EncodeImage(drawn.back().image, "PNG"), "json_" + std::to_string(i) + ".png"));
  }
  const std::string out_dir = ::testing::TempDir() + "service_test_json_" + std::to_string(getpid());
  const std::map<std::string, std::string> environment = {{kServiceUrlSetting, service_->url()},
                                                                        {kSignatureSetting, Signature()}};
  // The JSON format is asked for with -j 2; the output must still follow the order of the files on
  // the command line.
  std::vector<std::string> arguments = {"--format", "json", "-j", "2"};
  arguments.insert(arguments.end(), paths.begin(), paths.end());
  const testing::ProgramRun run =
      testing::RunProgram(kClientProgram, {.arguments = arguments, .environment = environment});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> lines = SplitLines(run.out, "\n");
  // Each file's JSON line ends in "\n", so splitting yields one piece per file plus a final empty
  // piece.
  ASSERT_EQ(lines.size(), paths.size() + 1) << run.out;
  EXPECT_EQ(lines.back(), "");

  // The second run adds -o in front of the same arguments. It prints nothing and writes the files
  // instead.
  arguments.insert(arguments.begin(), {"-o", out_dir});
  const testing::ProgramRun to_files =
      testing::RunProgram(kClientProgram, {.arguments = arguments, .environment = environment});
  EXPECT_EQ(to_files.status, 0) << to_files.err;
  EXPECT_EQ(to_files.out, "");
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    const auto json = nlohmann::json::parse(lines[i], nullptr, false);
    ASSERT_TRUE(json.is_object()) << lines[i];
    // Each JSON line names its input file exactly as passed.
    EXPECT_EQ(json["file"], paths[i]);
    CheckPages(json, drawn[i], 8);
    // The inputs share one folder: their files go straight into DIR.
    const std::filesystem::path file =
        std::filesystem::path(out_dir) / (std::filesystem::path(paths[i]).filename().string() + ".json");
    const Bytes written = ReadFile(file.string());
    // Each file written by the second run must hold exactly the line the first run printed for
    // that input, plus "\n", so both runs must agree.
    EXPECT_EQ(std::string(written.begin(), written.end()), lines[i] + "\n");
    std::remove(paths[i].c_str());
  }
  // The temporary images are removed in the loop above; the output folder goes last.
  std::filesystem::remove_all(out_dir);
}

// A page photographed half in shadow: the paper's light falls from full on
// the left to a third on the right, and the ink with it.
QImage HalfInShadow(const QImage& page) {
  // Working in RGB32 lets each row be read and written as QRgb values whatever the source format
  // was.
  QImage photo = page.convertToFormat(QImage::Format_RGB32);
  for (int y = 0; y < photo.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(photo.scanLine(y));
    for (int x = 0; x < photo.width(); ++x) {
      // The light falls linearly from 1.0 at the left edge towards 0.35 at the right. On a page
      // 1000 wide, x = 500 gives 0.675, so white paper (255) becomes grey 172.
      const double light = 1.0 - 0.65 * x / photo.width();
      const int grey = static_cast<int>(qGray(row[x]) * light);
      // The result is grey, so both ink and paper darken in proportion, as a shadow would darken
      // them.
      row[x] = qRgb(grey, grey, grey);
    }
  }
  return photo;
}

// Images that Tesseract reads only once they are prepared (turned upright,
// laid on a contrasting background, enlarged, binarised in their shadows),
// and some it reads either way that preparation must not spoil (light on
// dark, small Latin text).
TEST_F(ServiceTest, PreparesWhatTesseractAloneReadsBadly) {
  // The two lines most cases render. Each case must be read back as exactly these lines, or as its
  // own list where one is given.
  const std::vector<std::string> lines = {"Recognition works offline", "The quick brown fox 2026"};
  const testing::TextLayout large{.pixel_size = 32, .margin = 30, .line_step_percent = 150};
  const auto render = [&lines](testing::TextLayout layout) { return testing::RenderLines(lines, layout); };
  // Each EXIF case stores the large page turned to match its tag, so the service must read the tag
  // and turn it back before recognising.
  const auto exif_jpeg = [&](int orientation) {
    return testing::WithExifOrientation(
        EncodeImage(testing::StoredForOrientation(render(large), orientation), "JPG"), orientation);
  };
  const struct {
    const char* name;
    // The encoded image, sent as is.
    Bytes image;
    std::vector<std::string> lines;
  } cases[] = {
      {"white text on transparent",
       EncodeImage(render({.pixel_size = 32, .margin = 30, .ink = Qt::white, .paper = Qt::transparent})),
       lines},
      {"black text on transparent",
       EncodeImage(render({.pixel_size = 32, .margin = 30, .paper = Qt::transparent})), lines},
      {"dark mode",
       EncodeImage(render(
           {.pixel_size = 14, .margin = 8, .ink = QColor(212, 212, 212), .paper = QColor(30, 30, 30)})),
       lines},
      {"stored sideways (EXIF 6)", exif_jpeg(6), lines},
      {"stored upside down (EXIF 3)", exif_jpeg(3), lines},
      {"stored transposed (EXIF 5)", exif_jpeg(5), lines},
      {"11-pixel text", EncodeImage(render({.pixel_size = 11, .margin = 4, .line_step_percent = 150})),
       lines},
      {"a tiny crop",
       EncodeImage(
           testing::RenderLines({"Total 42.50"}, {.pixel_size = 11, .margin = 1, .line_step_percent = 100})),
       {"Total 42.50"}},
      {"half in shadow", EncodeImage(HalfInShadow(render(large)), "JPG"), lines},
      {"Chinese at 11 pixels",
       EncodeImage(testing::RenderLines(
           kChineseLines,
           {.family = kWenQuanYiFont, .pixel_size = 11, .margin = 4, .line_step_percent = 150})),
       kChineseLines},
  };
  // Each case goes through the lines endpoint only, and both the status and the exact lines must
  // match.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawReply reply = Post(service_->port(), ImageBody(c.image));
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(LinesOf(reply), c.lines);
  }
}

// Without preparation, the Tesseract engine sees what the tesseract command
// sees and must read the same; preparation is what may make it read better.
class TesseractCommandTest : public SharedServiceTest<TesseractCommandTest> {
 public:
  // No preparation at all, so the service hands Tesseract the decoded image as the tesseract
  // command would load it.
  static std::vector<std::string> ServiceArguments() { return {"--engines", "2", "--preparation", "none"}; }
};

// The expected lines come from running the tesseract command on the same bytes, with the languages
// chi_sim+eng, not from the drawn text. Only agreement with the command is required.
TEST_F(TesseractCommandTest, AgreesWithTheTesseractCommand) {
  const struct {
    const char* name;
    Bytes image;
  } cases[] = {
      {"english.png", EncodeImage(RenderLines(kEnglishLines, kLatinFont), "PNG")},
      {"chinese.png", EncodeImage(RenderLines(kChineseLines, kCjkFont), "PNG")},
      {"mixed.jpg", EncodeImage(RenderLines({"Tesseract 识别 OCR", "第二行 line two"}, kCjkFont), "JPG")},
      {"phototest.tif", ReadFile(ULVEXOCR_TESTDATA_DIR "/phototest.tif")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A missing test data file would give empty bytes; this stops before anything is sent.
    ASSERT_FALSE(c.image.empty());
    const std::string path = WriteTempFile(c.image, c.name);
    const std::vector<std::string> expected = TesseractCommandLines(path, "chi_sim+eng");
    std::remove(path.c_str());
    // An empty expected list would make the comparison pass trivially for a service that reads
    // nothing.
    EXPECT_FALSE(expected.empty());
    const RawReply reply = Post(service_->port(), ImageBody(c.image));
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(LinesOf(reply), expected);
    // Every character beyond ASCII travels as an escape.
    EXPECT_TRUE(
        std::all_of(reply.body.begin(), reply.body.end(), [](char ch) { return ch > 0 && ch < 0x7f; }));
  }
}

TEST_F(ServiceTest, RefusesMalformedRequestsAndKeepsServing) {
  const std::string sig = Signature();
  // The data-URL opening that must come before the Base64 image.
  const std::string opening = kImageDataUrlOpening;
  const std::string text = kTextFieldValue;
  const Bytes png = EncodeImage(RenderLines({"Still serving"}, kLatinFont), "PNG");
  Bytes truncated_png = png;
  // Half a PNG keeps a valid header, so it is detected as a PNG but cannot be decoded.
  truncated_png.resize(truncated_png.size() / 2);
  // 8000 x 7000 is 56,000,000 pixels, above the 50,000,000 limit named in the document tests.
  QImage huge(8000, 7000, QImage::Format_Mono);  // 56 megapixels, a few kilobytes as PNG
  huge.fill(1);
  const Bytes huge_png = EncodeImage(huge, "PNG");
  // The PNG must stay far below the body cap, so that the refusal comes from the pixel count and
  // not from the body size.
  ASSERT_LT(huge_png.size(), 1'000'000u);
  // 3,000,001 bytes become 4,000,004 Base64 characters (four per three bytes, rounded up). That
  // alone is past the 4,000,000-byte cap before the other fields are added.
  const std::string oversized_body = ImageBody(Bytes(3'000'001, 0));  // about 4.1 MB encoded

  const struct {
    const char* name;
    std::string method, path, content_type, body;
    int status;
    std::string error;
  } cases[] = {
      {"other path", "POST", "/api/ocr", "application/x-www-form-urlencoded", ImageBody(png), 404,
       "no such path: /api/ocr"},
      {"GET", "GET", kRecognitionPath, "", "", 405, "GET is not allowed"},
      {"PUT", "PUT", kRecognitionPath, "application/x-www-form-urlencoded", ImageBody(png), 405,
       "PUT is not allowed"},
      {"JSON body", "POST", kRecognitionPath, "application/json", "{}", 415, "content type must be"},
      {"no content type", "POST", kRecognitionPath, "", "a=1", 415, "content type must be"},
      {"body over the cap", "POST", kRecognitionPath, "application/x-www-form-urlencoded", oversized_body,
       413, "larger than 4000000 bytes"},
      {"empty body", "POST", kRecognitionPath, "application/x-www-form-urlencoded", "", 400,
       "missing form field \"text\""},
      {"not a form", "POST", kRecognitionPath, "application/x-www-form-urlencoded", "iVBORw0KGgo", 400,
       "malformed form body: form field 1 has no \"=\""},
      {"bad percent escape", "POST", kRecognitionPath, "application/x-www-form-urlencoded",
       FormBody(text, sig, opening + "AAAA") + "%4", 400, "form field \"body\" has a bad percent escape"},
      {"field twice", "POST", kRecognitionPath, "application/x-www-form-urlencoded",
       FormBody(text, sig, opening + "AAAA") + "&" + kSignatureField + "=x", 400,
       "form field \"sig\" is given twice"},
      {"no sig", "POST", kRecognitionPath, "application/x-www-form-urlencoded",
       std::string(kTextField) + "=a&" + kImageField + "=" + PercentEncode(opening + EncodeBase64(png)), 400,
       "missing form field \"sig\""},
      {"no body", "POST", kRecognitionPath, "application/x-www-form-urlencoded",
       std::string(kTextField) + "=a&" + kSignatureField + "=" + PercentEncode(sig), 400,
       "missing form field \"body\""},
      {"wrong sig", "POST", kRecognitionPath, "application/x-www-form-urlencoded",
       FormBody(text, std::string(sig.size(), 'A'), opening + EncodeBase64(png)), 403, "wrong signature"},
      // The form decodes "+" to a space, so the signature no longer matches.
      {"sig with + unencoded", "POST", kRecognitionPath, "application/x-www-form-urlencoded",
       std::string(kTextField) + "=a&" + kSignatureField + "=" + sig + "&" + kImageField + "=" +
           PercentEncode(opening + EncodeBase64(png)),
       403, "wrong signature"},
      {"no data URL", "POST", kRecognitionPath, "application/x-www-form-urlencoded",
       FormBody(text, sig, EncodeBase64(png)), 400, "does not start with \"data:image/<type>;base64,\""},
      {"bad Base64", "POST", kRecognitionPath, "application/x-www-form-urlencoded",
       FormBody(text, sig, opening + EncodeBase64(png) + "="), 400, "no valid Base64"},
      {"empty image", "POST", kRecognitionPath, "application/x-www-form-urlencoded",
       FormBody(text, sig, opening), 400, "empty image"},
      {"not an image", "POST", kRecognitionPath, "application/x-www-form-urlencoded",
       FormBody(text, sig, opening + EncodeBase64(Bytes{'h', 'e', 'l', 'l', 'o', '!'})), 400, "no format"},
      {"truncated PNG", "POST", kRecognitionPath, "application/x-www-form-urlencoded",
       FormBody(text, sig, opening + EncodeBase64(truncated_png)), 400, "could not be decoded"},
      {"56 megapixels", "POST", kRecognitionPath, "application/x-www-form-urlencoded",
       FormBody(text, sig, opening + EncodeBase64(huge_png)), 413, "8000 x 7000 pixels"},
  };
  // The pages and the PDF endpoints take the same request and refuse it alike.
  for (const std::string endpoint : {kRecognitionPath, kPagesPath, kPdfPath}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (" on " + endpoint));
      // Cases aimed at the recognition path are sent to the endpoint under test. The 404 case
      // keeps its own path on every endpoint.
      const std::string path = c.path == kRecognitionPath ? endpoint : c.path;
      httplib::Client client("127.0.0.1", service_->port());
      client.set_read_timeout(60s);
      // GET and PUT use their own calls. A POST with no content type goes through the overload
      // that takes an explicit, empty content type and raw data, so the request carries none.
      // Every other POST gives its content type.
      httplib::Result reply = c.method == "GET"        ? client.Get(path)
                              : c.method == "PUT"      ? client.Put(path, c.body, c.content_type)
                              : c.content_type.empty() ? client.Post(path, httplib::Headers{}, c.body.data(),
                                                                     c.body.size(), std::string())
                                                       : client.Post(path, c.body, c.content_type);
      // A failed request is fatal for the case, since there is no reply to inspect; the error
      // names what failed at the transport level.
      ASSERT_TRUE(reply) << httplib::to_string(reply.error());
      EXPECT_EQ(reply->status, c.status) << reply->body;
      if (c.status == 405) {
        // A 405 reply must name the one allowed method in an Allow header.
        EXPECT_EQ(reply->get_header_value("Allow"), "POST");
      }
      if (c.status == 200) continue;
      EXPECT_EQ(reply->get_header_value("Content-Type"), "application/json; charset=utf-8");
      const auto json = nlohmann::json::parse(reply->body, nullptr, false);
      // An error body is an object with exactly one member, "error". Its message only needs to
      // contain the case's text, so wording around it may change.
      ASSERT_TRUE(json.is_object() && json.size() == 1 && json.contains("error")) << reply->body;
      EXPECT_NE(json["error"].get<std::string>().find(c.error), std::string::npos) << reply->body;
    }
  }

  // After more than sixty refused requests across three endpoints, an ordinary request must still
  // be read correctly, showing that no refusal left the service stuck or an engine lost.
  const RawReply good = Post(service_->port(), ImageBody(png));
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(good.body, R"({"lines":["Still serving"]})");
}

TEST_F(ServiceTest, LogsOneLinePerRequestWithoutSecrets) {
  const Bytes png = EncodeImage(RenderLines({"Log line"}, kLatinFont), "PNG");
  const std::string body = ImageBody(png);
  ASSERT_EQ(Post(service_->port(), body).status, 200);
  // A 404 whose query string carries a signature-like parameter, to check that query strings stay
  // out of the log.
  ASSERT_EQ(Post(service_->port(), "a=1", "application/x-www-form-urlencoded", "/nowhere?sig=x").status, 404);
  std::this_thread::sleep_for(100ms);  // the log line follows the reply
  const std::string log = service_->log();
  const std::string image_text = EncodeBase64(png).substr(0, 40);
  // Neither the signature nor its percent-encoded form may be logged.
  EXPECT_EQ(log.find(Signature()), std::string::npos);
  EXPECT_EQ(log.find(PercentEncode(Signature())), std::string::npos);
  // A stretch of the image's Base64, percent-encoded as it travelled in the body, must not reach
  // the log either.
  EXPECT_EQ(log.find(PercentEncode(image_text)), std::string::npos);
  EXPECT_EQ(log.find("sig=x"), std::string::npos);
  // The good request's line names its method, path and 200 status, then the request body's size in
  // bytes. Any later fields are not checked.
  EXPECT_NE(log.find(" POST /inotes/api/hackathonocr 200 " + std::to_string(body.size()) + " bytes "),
            std::string::npos)
      << log;
  // The 404 line shows the path without its query.
  EXPECT_NE(log.find(" POST /nowhere 404 "), std::string::npos) << log;
}

// ---------------------------------------------------------------------------
// Documents: every page of a TIFF or a PDF, in order, in one reply.

TEST_F(ServiceTest, ReadsEveryPageOfATiffAndAPdfInPageOrder) {
  std::vector<QImage> pages;
  // Three one-line pages, so each page's text can be checked in order.
  for (const std::string& line : kEnglishLines) pages.push_back(RenderLines({line}, kLatinFont));
  const Bytes tiff = testing::MultiPageTiff(pages);
  const RawReply tiff_reply = Post(service_->port(), ImageBody(tiff));
  EXPECT_EQ(tiff_reply.status, 200) << tiff_reply.body;
  // The lines of every page come in one reply, in page order.
  EXPECT_EQ(LinesOf(tiff_reply), kEnglishLines);

  // A text layer is ignored: the rendered pages are recognised.
  const Bytes pdf = testing::TextPdf({{kEnglishLines[0], kEnglishLines[1]}, {kEnglishLines[2]}});
  const auto text = Recognize(pdf);
  ASSERT_TRUE(text) << DescribeError(text.error());
  // The PDF goes through the client library, whose "\r\n" joining is split here.
  EXPECT_EQ(SplitLines(*text, "\r\n"), kEnglishLines);
}

TEST_F(ServiceTest, RefusesDocumentsBeyondTheLimitsOrUnreadable) {
  QImage tiny(16, 16, QImage::Format_RGB32);
  tiny.fill(Qt::white);
  // 56,000,000 pixels, past the 50,000,000 limit, yet the 1-bit TIFF page stays small.
  QImage huge(8000, 7000, QImage::Format_Mono);  // 56 megapixels, a few kilobytes as a 1-bit TIFF page
  huge.fill(1);
  const std::string catalogue = "<< /Type /Catalog /Pages 2 0 R >>";
  const std::string id = "/ID [<00112233445566778899aabbccddeeff> <00112233445566778899aabbccddeeff>]";
  const std::string garbage(64, 'a');
  // A hand-made PDF whose trailer points /Encrypt at object 5 and adds an /ID. Its O and U entries
  // are 64 filler characters, so no password can open it.
  const Bytes encrypted = testing::HandMadePdf(
      {catalogue, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
       "<< /Length 0 >>\nstream\n\nendstream",
       "<< /Filter /Standard /V 1 /R 2 /O <" + garbage + "> /U <" + garbage + "> /P -4 >>"},
      "/Encrypt 5 0 R " + id);
  Bytes damaged = testing::BlankPdf("0 0 612 792");
  // Only the first 40 bytes of a blank PDF remain, too few for the service to read it.
  damaged.resize(40);
  const struct {
    const char* name;
    Bytes document;
    int status;
    std::string error;
  } cases[] = {
      {"a TIFF of 101 pages", testing::MultiPageTiff(std::vector<QImage>(101, tiny)), 413,
       "the document has more than the 100 pages allowed"},
      {"a PDF of 101 pages", testing::TextPdf(std::vector<std::vector<std::string>>(101), 20, 20), 413,
       "the document has 101 pages, more than the 100 allowed"},
      {"a TIFF whose second page is too large", testing::MultiPageTiff({tiny, huge}), 413,
       "page 2 has 8000 x 7000 pixels, more than the 50000000 allowed"},
      {"an encrypted PDF", encrypted, 400, "the PDF is encrypted and needs a password to be opened"},
      {"a damaged PDF", damaged, 400, "the PDF is damaged and could not be read"},
      {"a PDF without pages", testing::HandMadePdf({catalogue, "<< /Type /Pages /Kids [] /Count 0 >>"}), 400,
       "the PDF has no pages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawReply reply = Post(service_->port(), ImageBody(c.document));
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // The whole body must equal the formatted error, not merely contain the message.
    EXPECT_EQ(reply.body, FormatErrorReply(c.error));
  }
}

// ---------------------------------------------------------------------------
// Services of their own: start-up checks, admission, deadline, stopping.

TEST(ServiceLifecycleTest, MissingLanguageNamesItsDebianPackage) {
  const struct {
    std::vector<std::string> arguments;
    std::string tessdata, message;
  } cases[] = {
      {{"--languages", "eng+xyz_abc"}, "", "the language xyz_abc is not installed"},
      {{"--languages", "eng+xyz_abc"}, "", "install the Debian package tesseract-ocr-xyz-abc"},
      {{}, ::testing::TempDir(), "install the Debian package tesseract-ocr-chi-sim"},
      {{"--languages", "eng+../eng"}, "", "no list of Tesseract languages"},
  };
  for (const auto& c : cases) {
    ServiceProcess::Options options = ServiceOptions(c.arguments);
    // A case without a tessdata folder leaves the environment as ServiceOptions made it.
    if (!c.tessdata.empty()) options.environment = {{"TESSDATA_PREFIX", c.tessdata}};
    const auto started = ServiceProcess::Start(options);
    ASSERT_FALSE(started) << c.message;
    // Each failing start must end with exit status 1, not a crash or a hang, and give its reason.
    EXPECT_NE(started.error().find("ended with exit status 1"), std::string::npos) << started.error();
    EXPECT_NE(started.error().find(c.message), std::string::npos) << started.error();
  }
}

TEST(ServiceLifecycleTest, RunsOpenMpSingleThreaded) {
  ServiceProcess::Options options = ServiceOptions({"--languages", "eng", "--engines", "1"});
  // The service is started with a limit of 4 for OpenMP.
  options.environment = {{"OMP_THREAD_LIMIT", "4"}};
  auto started = ServiceProcess::Start(options);
  ASSERT_TRUE(started) << started.error();
  // /proc/<pid>/environ holds the environment the process runs with, as NUL-separated NAME=value
  // entries.
  std::ifstream environ_file("/proc/" + std::to_string((*started)->pid()) + "/environ");
  std::string environment((std::istreambuf_iterator<char>(environ_file)), {});
  // The needle includes the terminating NUL (18 characters plus one, hence 19), so
  // "OMP_THREAD_LIMIT=10" or a longer value cannot match.
  EXPECT_NE(environment.find(std::string("OMP_THREAD_LIMIT=1\0", 19)), std::string::npos);
  EXPECT_EQ(environment.find("OMP_THREAD_LIMIT=4"), std::string::npos);
  // Stop() returns the exit status, and 0 means the service shut down cleanly.
  EXPECT_EQ((*started)->Stop(), 0);
}

TEST(ServiceLifecycleTest, RefusesRequestsBeyondTheQueue) {
  auto started =
      ServiceProcess::Start(ServiceOptions({"--languages", "eng", "--engines", "1", "--max-queue", "1"}));
  ASSERT_TRUE(started) << started.error();
  const std::string body = ImageBody(ReadFile(ULVEXOCR_TESTDATA_DIR "/phototest.tif"));
  // One engine and one waiting place: of four requests sent at once, at
  // least one is refused, and all that are admitted succeed.
  std::vector<std::future<RawReply>> replies;
  for (int i = 0; i < 4; ++i) {
    // The lambdas capture by reference; body and started outlive them, because every future is
    // waited on below.
    replies.push_back(std::async(std::launch::async, [&] { return Post((*started)->port(), body); }));
  }
  int succeeded = 0, refused = 0;
  for (auto& reply : replies) {
    const RawReply r = reply.get();
    if (r.status == 200) {
      ++succeeded;
    } else {
      // Any request that does not succeed must be refused with 503 and this exact body, not failed
      // in another way.
      EXPECT_EQ(r.status, 503);
      EXPECT_EQ(r.body, R"({"error":"too many requests are waiting for recognition; try again later"})");
      ++refused;
    }
  }
  // Whether two or three are admitted depends on timing; only at least one success and at least
  // one refusal are certain.
  EXPECT_GE(succeeded, 1);
  EXPECT_GE(refused, 1);
  // Once the burst is over the queue is free again and a single request is served.
  EXPECT_EQ(Post((*started)->port(), body).status, 200);
  EXPECT_EQ((*started)->Stop(), 0);
}

TEST(ServiceLifecycleTest, StopsARecognitionAtItsDeadline) {
  auto started =
      ServiceProcess::Start(ServiceOptions({"--languages", "eng", "--engines", "1", "--timeout", "0.001"}));
  ASSERT_TRUE(started) << started.error();
  const std::string body = ImageBody(ReadFile(ULVEXOCR_TESTDATA_DIR "/phototest.tif"));
  // Twice: the engine goes back to the pool after a stopped recognition.
  for (int i = 0; i < 2; ++i) {
    const RawReply reply = Post((*started)->port(), body);
    EXPECT_EQ(reply.status, 503);
    // Each recognition of this scan is expected to run past 1 ms and be stopped, giving 503.
    EXPECT_EQ(reply.body, R"({"error":"the recognition took longer than 1 ms and was stopped"})");
  }
  EXPECT_EQ((*started)->Stop(), 0);
}

// Without the default glyphless font (Tesseract's pdf.ttf) the service
// starts, says so, and refuses only the searchable PDFs.
TEST(ServiceLifecycleTest, WithoutItsPdfFontRefusesOnlyPdfs) {
  namespace fs = std::filesystem;
  // A tessdata folder holding only a link to the English model, so the glyphless font that
  // searchable PDFs need is absent from it.
  const fs::path tessdata =
      fs::path(::testing::TempDir()) / ("tessdata_without_pdf_font." + std::to_string(getpid()));
  // A folder left over from an earlier run with the same process id is removed first.
  fs::remove_all(tessdata);
  fs::create_directories(tessdata);
  fs::create_symlink(fs::path(DefaultTessdataDir()) / "eng.traineddata", tessdata / "eng.traineddata");
  ServiceProcess::Options options = ServiceOptions({"--languages", "eng", "--engines", "1"});
  // TESSDATA_PREFIX points the service at that folder.
  options.environment.emplace_back("TESSDATA_PREFIX", tessdata.string());
  auto started = ServiceProcess::Start(options);
  ASSERT_TRUE(started) << started.error();
  const int port = (*started)->port();

  const std::string body = ImageBody(EncodeImage(RenderLines({"No font needed"}, kLatinFont), "PNG"));
  const RawReply pdf = Post(port, body, kFormContentType, kPdfPath);
  // 501: the PDF endpoint exists but this service cannot serve it.
  EXPECT_EQ(pdf.status, 501);
  EXPECT_EQ(pdf.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(pdf.body, R"json({"error":"this service has no glyphless font for PDFs (--pdf-font)"})json");
  // The other two endpoints do not need the font and must keep working.
  for (const char* path : {kRecognitionPath, kPagesPath}) {
    const RawReply read = Post(port, body, kFormContentType, path);
    EXPECT_EQ(read.status, 200) << path << ": " << read.body;
    EXPECT_NE(read.body.find("No font needed"), std::string::npos) << path << ": " << read.body;
  }
  // The start-up notice names the path of the font it looked for.
  const std::string notice = "no searchable PDFs: " + (tessdata / "pdf.ttf").string() + " is missing";
  EXPECT_NE((*started)->log().find(notice), std::string::npos) << (*started)->log();
  EXPECT_EQ((*started)->Stop(), 0);
  fs::remove_all(tessdata);
}

// A mistyped option or setting ends the start at once with a reason that
// names it; a signature's value is never shown.
TEST(ServiceLifecycleTest, RefusesBadOptionsAndSettingsAtStartUp) {
  // 20 Base64 characters, a third of the 64 a signature needs, as the expected message states.
  const std::string short_signature = "c2VjcmV0c2lnbmF0dXJl";
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    int status;
    std::string message;
  } cases[] = {
      {"no queue", {"--max-queue", "0"}, {}, 2, "--max-queue"},
      {"negative queue", {"--max-queue", "-1"}, {}, 2, "--max-queue"},
      {"queue beyond reason", {"--max-queue", "100000"}, {}, 2, "--max-queue"},
      {"queue not a number", {"--max-queue", "many"}, {}, 2, "--max-queue"},
      {"no engines", {"--engines", "0"}, {}, 2, "--engines"},
      {"no body", {"--max-body-bytes", "0"}, {}, 2, "--max-body-bytes"},
      {"body beyond reason", {"--max-body-bytes", "99999999999"}, {}, 2, "--max-body-bytes"},
      {"no time", {"--timeout", "0"}, {}, 2, "--timeout"},
      {"no such mode", {"--psm", "14"}, {}, 2, "--psm"},
      {"budget too small", {"--memory-budget", "1000000"}, {}, 2, "--memory-budget"},
      {"no time for headers", {"--header-timeout", "0"}, {}, 2, "--header-timeout"},
      {"no body rate", {"--min-body-rate", "0"}, {}, 2, "--min-body-rate"},
      {"negative grace", {"--body-grace", "-1"}, {}, 2, "--body-grace"},
      {"no keep-alive", {"--keep-alive-timeout", "0"}, {}, 2, "--keep-alive-timeout"},
      {"no room per address", {"--max-connections-per-address", "0"}, {}, 2, "--max-connections-per-address"},
      {"connections beyond select", {"--max-connections", "2000"}, {}, 2, "--max-connections"},
      {"port too large", {"--listen", "127.0.0.1:70000"}, {}, 2, "--listen"},
      {"no such preparation step",
       {"--preparation", "orientation,sharpen"},
       {},
       2,
       "\"sharpen\" is no preparation step"},
      {"no such thresholding", {"--thresholding", "niblack"}, {}, 2, "--thresholding"},
      {"the built-in signature when one is required",
       {"--require-signature"},
       {},
       1,
       "--require-signature: ULVEXOCR_SIGNATURE is unset or empty, and the built-in signature is in every client"},
      {"a trusted proxy that is no address", {"--trusted-proxy", "nginx"}, {}, 2, "--trusted-proxy: \"nginx\""},
      {"a PDF renderer that is not there",
       {"--pdf-renderer", "/nonexistent/ulvexocr-pdf-render"},
       {},
       2,
       "--pdf-renderer: /nonexistent/ulvexocr-pdf-render is not a program that can be run"},
      {"a PDF font that is not there",
       {"--pdf-font", "/nonexistent/pdf.ttf"},
       {},
       2,
       "--pdf-font: cannot read /nonexistent/pdf.ttf"},
      {"short signature",
       {},
       {{kSignatureSetting, short_signature}},
       1,
       "ULVEXOCR_SIGNATURE (environment): must be 64 Base64 characters, not 20"},
      {"signature with a blank",
       {},
       {{kSignatureSetting, std::string(63, 'A') + " "}},
       1,
       "ULVEXOCR_SIGNATURE (environment): may hold only the Base64 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A free port, should the option pass after all.
    std::vector<std::string> arguments = c.arguments;
    if (arguments.empty() || arguments.front() != "--listen")
      arguments.insert(arguments.end(), {"--listen", "127.0.0.1:0"});
    const testing::ProgramRun run = testing::RunProgram(
        testing::kServiceProgram, {.arguments = arguments, .environment = c.environment, .limit = 60s});
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // Nothing on standard output shows that the service never began serving.
    EXPECT_EQ(run.out, "") << "started serving";
    // The value of every environment setting, signatures included, must be absent from the error
    // output, even where the setting's name is given.
    for (const auto& [name, value] : c.environment) EXPECT_EQ(run.err.find(value), std::string::npos);
  }
}

// The milliseconds of the first log line with `status` for the recognition path.
std::optional<long> LoggedMillis(const std::string& log, int status) {
  // The mark also matches a later field that starts with the same digits, but the first match is
  // taken.
  const std::string mark = std::string(" POST ") + kRecognitionPath + " " + std::to_string(status) + " ";
  const std::size_t at = log.find(mark);
  if (at == std::string::npos) return std::nullopt;
  // The milliseconds follow the byte count. For "POST <path> 200 1234 bytes 850 ..." the search
  // finds " bytes ", and the number after it is 850.
  const std::size_t bytes_end = log.find(" bytes ", at + mark.size());
  if (bytes_end == std::string::npos) return std::nullopt;
  // 7 is the length of " bytes ". stol reads digits up to the first non-digit.
  return std::stol(log.substr(bytes_end + 7));
}

TEST(ServiceLifecycleTest, AClientThatGoesAwayStopsADocumentBetweenPages) {
  auto started = ServiceProcess::Start(ServiceOptions({"--languages", "eng", "--engines", "1"}));
  ASSERT_TRUE(started) << started.error();
  // Five lines a page over eight identical pages: 40 lines in the whole reply.
  const std::vector<std::string> lines(5, "The quick brown fox jumps over the lazy dog");
  const QImage page = RenderLines(lines, kLatinFont);
  const std::string body = ImageBody(testing::MultiPageTiff(std::vector<QImage>(8, page)));

  // A first, complete run measures how long all eight pages take on this machine, as the service
  // logs it.
  const RawReply whole = Post((*started)->port(), body);
  ASSERT_EQ(whole.status, 200) << whole.body;
  ASSERT_EQ(LinesOf(whole).size(), 8 * lines.size());
  std::this_thread::sleep_for(100ms);  // the log line follows the reply
  const std::optional<long> whole_millis = LoggedMillis((*started)->log(), 200);
  ASSERT_TRUE(whole_millis) << (*started)->log();

  {
    httplib::Client client("127.0.0.1", (*started)->port());
    // The second client gives up after a sixteenth of that time. If the whole took 3200 ms it
    // waits 200 ms, while the first pages are still being read.
    client.set_read_timeout(std::chrono::milliseconds(*whole_millis / 16));
    EXPECT_FALSE(client.Post(kRecognitionPath, body, "application/x-www-form-urlencoded"));
  }  // the connection closes here
  std::optional<long> cut_millis;
  // Polls the log every 50 ms for up to 600 times, that is 30 s, until the stopped recognition's
  // 503 line appears.
  for (int i = 0; i < 600 && !cut_millis; ++i) {
    std::this_thread::sleep_for(50ms);
    cut_millis = LoggedMillis((*started)->log(), 503);
  }
  ASSERT_TRUE(cut_millis) << (*started)->log();
  std::cout << "8 pages: " << *whole_millis << " ms; client gone after 1/16 of that: stopped after "
            << *cut_millis << " ms" << std::endl;
  // If the whole took 3200 ms, the stop must come before 1600 ms, well before all pages would have
  // been read.
  EXPECT_LT(*cut_millis, *whole_millis / 2);
  EXPECT_EQ((*started)->Stop(), 0);
}

// ---------------------------------------------------------------------------
// The PP-OCR engine. Its files come from scripts/deps.sh, which CI always
// runs; a machine without them skips these tests.

namespace fs = std::filesystem;

using testing::HavePaddleFiles;
using testing::kBuildModels;
using testing::kBuildRuntime;
using testing::kModelFiles;
using testing::kNoPaddleFiles;

// Edits (insertions, deletions, substitutions) between two texts, by
// character, blanks left out: how far a reading is from the truth.
std::size_t CharacterEdits(std::string_view a, std::string_view b) {
  // Decodes the UTF-8 into code points and keeps all but U+0020, so "fox dog" and "foxdog" count
  // as equal. Tabs and other blanks are kept.
  const auto characters = [](std::string_view text) {
    std::u32string out;
    for (std::size_t pos = 0; pos < text.size();) {
      const Utf8Char c = ReadUtf8(text, pos);
      if (c.code != U' ') out += c.code;
      pos += c.size;
    }
    return out;
  };
  const std::u32string x = characters(a), y = characters(b);
  // A single-row edit distance: row[j] holds the distance between the first i characters of x and
  // the first j of y. Starting from 0..|y| covers an empty x.
  std::vector<std::size_t> row(y.size() + 1);
  std::iota(row.begin(), row.end(), std::size_t{0});
  for (std::size_t i = 1; i <= x.size(); ++i) {
    // diagonal carries the previous row's value at j - 1, the cost of matching or substituting
    // x[i-1] with y[j-1].
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      // Deletion, insertion or substitution, whichever is cheapest. "cat" against "cut" ends at 1,
      // and "中国" against "中文" also at 1.
      const std::size_t next =
          std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = row[j];
      row[j] = next;
    }
  }
  // The last cell is the distance between the whole texts.
  return row[y.size()];
}

class PaddleServiceTest : public SharedServiceTest<PaddleServiceTest> {
 public:
  // Two PP-OCR engines; the service otherwise starts as ServiceOptions sets it up.
  static std::vector<std::string> ServiceArguments() { return {"--engine", "paddle", "--engines", "2"}; }
  static void SetUpTestSuite() {
    // Without the model files no shared service is started for the suite, so nothing tries to load
    // what is not there.
    if (HavePaddleFiles()) SharedServiceTest::SetUpTestSuite();
  }

 protected:
  void SetUp() override {
    // The skip comes before the base SetUp, so no test touches the service that was never started.
    if (!HavePaddleFiles()) GTEST_SKIP() << kNoPaddleFiles;
    SharedServiceTest::SetUp();
  }
};

// Seven lines of common words, checked with no character edits allowed.
const std::vector<std::string> kSmallPage = {
    "recognition jumps page version quick brown form fox engine",
    "signed quick printed lazy quick brown scanned scanned brown",
    "dog brown form scanned quick signed fox dog version",
    "fox form machine brown signed quick friday lazy number",
    "recognition letter service friday brown fox printed scanned over",
    "recognition recognition machine engine friday number signed letter brown",
    "brown offline number machine option brown quick machine service"};

// Real photos and scans by others, and lines rendered here: each line read
// with at most `edits` characters wrong (blanks aside), in reading order.
TEST_F(PaddleServiceTest, ReadsPhotosScansAndRenderedLines) {
  const std::string photos = ULVEXOCR_TESTDATA_DIR "/photos/";
  // A blank page for the "no text" case.
  QImage blank(400, 300, QImage::Format_RGB32);
  blank.fill(Qt::white);
  const struct {
    const char* name;
    Bytes image;
    std::vector<std::string> lines;
    std::size_t edits;
  } cases[] = {
      {"one printed line", ReadFile(photos + "test_without_det.jpg"), {"在中国作家协会第三届儿童文学"}, 0},
      // The direction classifier turns it.
      {"upside down", ReadFile(photos + "text_cls.jpg"), {"怪我咯"}, 0},
      // Columns, right to left; the model writes some characters in their
      // simplified form (参, 见).
      {"vertical columns",
       ReadFile(photos + "text_vertical_words.png"),
       {"有評是是非非之士師也", "是非不得問之人要取之", "已取之時不參一人見而"},
       2},
      {"scanned page",
       ReadFile(ULVEXOCR_TESTDATA_DIR "/phototest.tif"),
       {"This is a lot of 12 point text to test the", "ocr code and see if it works on all types",
        "of file format.", "The quick brown dog jumped over the", "lazy fox. The quick brown dog jumped",
        "over the lazy fox. The quick brown dog", "jumped over the lazy fox. The quick",
        "brown dog jumped over the lazy fox."},
       1},
      {"rendered chinese", EncodeImage(RenderLines(kChineseLines, kCjkFont), "PNG"), kChineseLines, 0},
      {"rendered english", EncodeImage(RenderLines(kEnglishLines, kLatinFont), "JPG"), kEnglishLines, 0},
      // Small text, where the direction classifier is sure of wrong turns.
      {"rendered english page", EncodeImage(testing::RenderLines(kSmallPage, {.pixel_size = 20}), "PNG"),
       kSmallPage, 0},
      {"no text", EncodeImage(blank, "PNG"), {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.image.empty());
    const RawReply reply = Post(service_->port(), ImageBody(c.image));
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::vector<std::string> lines = LinesOf(reply);
    // The line count must match exactly before lines are compared by index, so a split or merged
    // line fails here rather than shifting every later comparison.
    ASSERT_EQ(lines.size(), c.lines.size()) << reply.body;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // The tolerance is per line: the scanned page allows one wrong character in each of its
      // eight lines, not one in all.
      EXPECT_LE(CharacterEdits(lines[i], c.lines[i]), c.edits) << lines[i] << " for " << c.lines[i];
    }
  }
}


// A page sent lying sideways or upside down is read, and its boxes are
// given on the page as it was sent, clockwise. Which corner comes first
// depends on how the engine read it: where the text starts on a page it
// turned upright, the box's top-left on one whose lines it read as vertical
// columns (this page turned clockwise), so the corners are compared in
// their cyclic order.
TEST_F(PaddleServiceTest, BoxesOfATurnedPageStayOnThePageAsSent) {
  const testing::DrawnPage drawn = testing::RenderLineColumns(
      {{"The quick brown fox jumps over the lazy dog", "Please send the report before Friday noon",
        "Recognition runs offline on this machine"}},
      {.pixel_size = 24, .margin = 30, .line_step_percent = 160}, 0);
  // The width and height of the upright page, needed to map points onto each turned copy.
  const int w = drawn.image.width(), h = drawn.image.height();
  for (const int degrees : {0, 90, 180, 270}) {
    SCOPED_TRACE("turned by " + std::to_string(degrees));
    // Where a point of the upright page lands on the page turned clockwise.
    const auto turned = [&](QPoint p) {
      switch (degrees) {
        case 90:
          // A quarter turn clockwise sends (x, y) to (h - y, x) on a page h wide and w high. On a
          // 400 x 200 page the top-left (0, 0) lands at (200, 0), the new top-right corner.
          return QPoint(h - p.y(), p.x());
        case 180:
          // Half a turn mirrors both axes: (x, y) goes to (w - x, h - y).
          return QPoint(w - p.x(), h - p.y());
        case 270:
          // Three quarter turns send (x, y) to (y, w - x), so the top-left lands at (0, w), the
          // new bottom-left.
          return QPoint(p.y(), w - p.x());
        default:
          return p;
      }
    };
    // The image is sent already turned, with no EXIF tag, so the engine itself must find its
    // orientation.
    const QImage sent = testing::TurnedClockwise(drawn.image, degrees);
    const RawReply reply =
        Post(service_->port(), ImageBody(EncodeImage(sent, "PNG")), kFormContentType, kPagesPath);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto page = nlohmann::json::parse(reply.body)["pages"][0];
    // The reported size is that of the image as sent, so a 90 or 270 degree turn swaps width and
    // height.
    EXPECT_EQ(page["width"], sent.width());
    EXPECT_EQ(page["height"], sent.height());
    ASSERT_EQ(page["lines"].size(), drawn.lines.size()) << reply.body;
    for (std::size_t i = 0; i < drawn.lines.size(); ++i) {
      const auto& line = page["lines"][i];
      EXPECT_EQ(line["text"], drawn.lines[i].text);
      const QRect cell = drawn.lines[i].rect;
      const QPoint corners[] = {cell.topLeft(), QPoint(cell.right() + 1, cell.top()),
                                QPoint(cell.right() + 1, cell.bottom() + 1), QPoint(cell.left(), cell.bottom() + 1)};
      // The largest distance of a corner from the drawn one, for each
      // corner the box may start with.
      int best = std::numeric_limits<int>::max();
      // Each of the four starting corners is tried, and the four corners then follow in the drawn
      // clockwise order. The start with the smallest worst-corner distance counts.
      for (int start = 0; start < 4; ++start) {
        int worst = 0;
        for (int k = 0; k < 4; ++k) {
          const QPoint expected = turned(corners[(start + k) % 4]);
          worst = std::max({worst, std::abs(line["box"][k][0].get<int>() - expected.x()),
                            std::abs(line["box"][k][1].get<int>() - expected.y())});
        }
        best = std::min(best, worst);
      }
      // The best fit must put every corner within 8 pixels on both axes. A box listed
      // counter-clockwise fits no start.
      EXPECT_LE(best, 8) << "line " << i << ": " << line.dump();
    }
  }
}

TEST_F(PaddleServiceTest, ReadsColumnPagesInOrderWithTheirBoxes) {
  ReadsColumnPagesInOrder(service_->port());
}

// Through the program as a user runs it, with the models and the runtime in
// folders of the test's own: anything missing or broken ends the start with
// a reason that names the file, never with a crash.
TEST(PaddleLifecycleTest, BrokenFilesAreAStartUpError) {
  if (!HavePaddleFiles()) GTEST_SKIP() << kNoPaddleFiles;
  // A per-process folder for the broken models and runtimes, emptied first and removed at the end.
  const fs::path root = fs::path(::testing::TempDir()) / ("paddle_files_" + std::to_string(getpid()));
  fs::remove_all(root);
  const auto write = [](const fs::path& path, std::string_view content) {
    std::ofstream(path, std::ios::binary) << content;
  };
  // A folder with the real models, `replaced` swapped for `content`.
  const auto models_with = [&](const std::string& name, const std::string& replaced, std::string_view content,
                               const fs::path& copied = {}) {
    const fs::path dir = root / name;
    fs::create_directories(dir);
    for (const char* file : kModelFiles) {
      if (file == replaced) continue;
      fs::create_symlink(fs::canonical(kBuildModels / file), dir / file);
    }
    if (!copied.empty()) {
      fs::create_symlink(fs::canonical(copied), dir / replaced);
    } else if (!replaced.empty() && content != "absent") {
      write(dir / replaced, content);
    }
    return dir.string();
  };
  fs::create_directories(root);
  const Bytes runtime = ReadFile(kBuildRuntime.string());
  const fs::path truncated = root / "truncated.so";
  // The real ONNX Runtime library cut to half its size.
  write(truncated, std::string_view(reinterpret_cast<const char*>(runtime.data()), runtime.size() / 2));
  const fs::path junk = root / "junk.so";
  // A file with a library's name but text inside.
  write(junk, "not a library");

  // A complete model folder for the runtime cases, so that only the runtime is at fault in them.
  const std::string good = models_with("good", "", "");
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {"model missing",
       {"--models", models_with("missing", "ch_PP-OCRv4_det_infer.onnx", "absent")},
       "--engine paddle: " + (root / "missing/ch_PP-OCRv4_det_infer.onnx").string() + " is missing"},
      {"model damaged",
       {"--models", models_with("damaged", "ch_PP-OCRv4_rec_infer.onnx", "junk junk junk")},
       "cannot load the model " + (root / "damaged/ch_PP-OCRv4_rec_infer.onnx").string()},
      {"model of another kind",
       {"--models", models_with("swapped", "ch_PP-OCRv4_det_infer.onnx", "",
                                kBuildModels / "ch_ppocr_mobile_v2.0_cls_infer.onnx")},
       "is no text detector"},
      {"characters that do not fit the model",
       {"--models", models_with("keys", "ppocr_keys_v1.txt", "a\nb\nc\n")},
       (root / "keys/ppocr_keys_v1.txt").string()},
      {"runtime missing",
       {"--models", good, "--onnxruntime", (root / "none.so").string()},
       "none.so is missing"},
      {"runtime truncated", {"--models", good, "--onnxruntime", truncated.string()}, "damaged or truncated"},
      {"runtime no library", {"--models", good, "--onnxruntime", junk.string()}, "no shared library"},
      {"runtime of something else",
       {"--models", good, "--onnxruntime", "/lib/x86_64-linux-gnu/libz.so.1"},
       "is no ONNX Runtime library"},
      {"accent languages asked for and missing",
       {"--models", good, "--accents", "Latin+xyz"},
       "--accents: the language xyz is not installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One engine and a free loopback port; each case adds only what it breaks.
    std::vector<std::string> arguments = {"--engine", "paddle", "--engines", "1", "--listen", "127.0.0.1:0"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const testing::ProgramRun run =
        testing::RunProgram(testing::kServiceProgram, {.arguments = arguments, .limit = 120s});
    // Every broken file must end the start with exit status 1, not a crash.
    EXPECT_EQ(run.status, 1) << run.err;
    // The reason begins with the service program's name.
    EXPECT_TRUE(run.err.starts_with("ulvexocr-service: ")) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "") << "started serving";
  }
  fs::remove_all(root);
}

// Without --engine: $ULVEXOCR_ENGINE, else PP-OCR where its files are, else
// Tesseract with a line that says why.
TEST(PaddleLifecycleTest, ChoosesTheEngine) {
  if (!HavePaddleFiles()) GTEST_SKIP() << kNoPaddleFiles;
  // An empty folder, used both as a tessdata folder and as a models folder to make each look
  // uninstalled.
  const std::string empty = ::testing::TempDir();
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::string>> environment;
    std::string engine, notice;
  } cases[] = {
      {"installed", {}, {}, "(PP-OCRv4 on ONNX Runtime 1.30.", ""},
      {"with Tesseract for the accents, English lines spared",
       {},
       {},
       ", accents of Latin lines by Tesseract Latin (not of lines in the English words of "
       "/usr/share/dict/american-english)) serving",
       ""},
      {"accents turned off", {"--accents", "none"}, {}, "ONNX Runtime 1.30.0) serving", ""},
      {"no Latin model installed",
       {},
       {{"TESSDATA_PREFIX", empty}},
       "ONNX Runtime 1.30.0) serving",
       "ulvexocr-service: reading without accents: Tesseract's Latin model is not installed"},
      {"not installed",
       {"--models", empty},
       {},
       "(Tesseract eng",
       "ulvexocr-service: recognising with Tesseract: the PP-OCR engine is not installed ("},
      {"chosen by the environment", {}, {{"ULVEXOCR_ENGINE", "tesseract"}}, "(Tesseract eng", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceProcess::Options options;
    options.program = testing::kServiceProgram;
    // Only English is asked for Tesseract, so the fallback and the accents need no other language.
    options.arguments = {"--engines", "1", "--languages", "eng"};
    options.arguments.insert(options.arguments.end(), c.arguments.begin(), c.arguments.end());
    options.environment = c.environment;
    auto started = ServiceProcess::Start(options);
    ASSERT_TRUE(started) << started.error();
    // The start-up line may reach the log just after the service answers.
    std::string log = (*started)->log();
    // Polls up to 100 times, 50 ms apart (5 s), for the start-up line.
    for (int i = 0; i < 100 && log.find(" serving on ") == std::string::npos; ++i) {
      std::this_thread::sleep_for(50ms);
      log = (*started)->log();
    }
    EXPECT_NE(log.find(c.engine), std::string::npos) << log;
    if (c.notice.empty()) {
      // Without a notice, the log must not say which engine it fell back to.
      EXPECT_EQ(log.find("recognising with"), std::string::npos) << log;
    } else {
      // A notice must be the very first thing logged.
      EXPECT_TRUE(log.starts_with(c.notice)) << log;
    }
    EXPECT_EQ((*started)->Stop(), 0);
  }
  const testing::ProgramRun run = testing::RunProgram(
      testing::kServiceProgram,
      {.arguments = {"--listen", "127.0.0.1:0"}, .environment = {{"ULVEXOCR_ENGINE", "gpu"}}});
  // An unknown engine name in the environment is a usage error, exit status 2, and the message
  // names the value.
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_NE(run.err.find("gpu"), std::string::npos) << run.err;
}

// OpenMP (which OpenCV and Tesseract bring) limited to one thread before it
// loads, and the time limit kept between the engine's stages.
TEST(PaddleLifecycleTest, RunsOpenMpSingleThreadedAndStopsAtTheDeadline) {
  if (!HavePaddleFiles()) GTEST_SKIP() << kNoPaddleFiles;
  ServiceProcess::Options options =
      ServiceOptions({"--engine", "paddle", "--engines", "1", "--timeout", "0.001"});
  // The limit of 4 must be replaced by 1 in the process's own environment before OpenMP loads.
  options.environment.emplace_back("OMP_THREAD_LIMIT", "4");
  auto started = ServiceProcess::Start(options);
  ASSERT_TRUE(started) << started.error();
  std::ifstream environ_file("/proc/" + std::to_string((*started)->pid()) + "/environ");
  std::string environment((std::istreambuf_iterator<char>(environ_file)), {});
  // The trailing NUL again keeps a value like 10 from matching.
  EXPECT_NE(environment.find(std::string("OMP_THREAD_LIMIT=1\0", 19)), std::string::npos);
  const std::string body = ImageBody(ReadFile(ULVEXOCR_TESTDATA_DIR "/phototest.tif"));
  // Twice, to show that the engine goes back to the pool after a stopped recognition.
  for (int i = 0; i < 2; ++i) {
    const RawReply reply = Post((*started)->port(), body);
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, R"({"error":"the recognition took longer than 1 ms and was stopped"})");
  }
  EXPECT_EQ((*started)->Stop(), 0);
}

}  // namespace
}  // namespace ulvexocr
