// The engine inside a client's process: real images read as the service
// reads them, its failures named, and the switch from the service to it
// only when nothing answers at the built-in address.

#include "local_engine/local_engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "local_engine/local_recognizer.h"
#include "tests/support/test_server.h"

namespace ulvexocr {
namespace {

// The model folder and the ONNX Runtime library are looked up relative to the built binaries; when
// any of them is absent, SetUp skips every test in the fixture instead of failing it.
const std::filesystem::path kModels = ULVEXOCR_BIN_DIR "/../share/ulvexocr/models";
const std::filesystem::path kRuntime = ULVEXOCR_BIN_DIR "/../lib/ulvexocr/libonnxruntime.so.1";

// A file that cannot be opened yields empty bytes, because the stream iterator is at its end at
// once; callers check for that with ASSERT_FALSE(image.empty()).
Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The readers count defaults to one; only the concurrency test asks for two.
LocalEngine::Options EngineOptions(std::size_t readers = 1) {
  LocalEngine::Options options;
  options.files = paddle::PaddleFilesIn(kModels, kRuntime);
  options.readers = readers;
  return options;
}

// Each line's text is followed by a newline, so a searched phrase matches only when it lies within
// a single recognized line.
std::string AllText(const std::vector<RecognizedPage>& pages) {
  std::string text;
  for (const RecognizedPage& page : pages)
    for (const RecognizedLine& line : page.lines) text += line.text + "\n";
  return text;
}

class LocalEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (paddle::FirstMissingFile(paddle::PaddleFilesIn(kModels, kRuntime)))
      GTEST_SKIP() << "no PP-OCR models and ONNX Runtime in the build tree";
  }
};

// Each expected text is searched with find, so extra recognized lines on a page do not fail the
// case.
TEST_F(LocalEngineTest, ReadsRealImages) {
  LocalEngine engine(EngineOptions());
  const struct {
    const char* file;
    const char* text;
  } cases[] = {
      {"phototest.tif", "quick brown"},
      {"photos/test_without_det.jpg", "在中国作家协会第三届儿童文学"},
      {"photos/text_cls.jpg", "怪我咯"},  // upside down
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes image = ReadFile(std::filesystem::path(ULVEXOCR_TESTDATA_DIR) / c.file);
    ASSERT_FALSE(image.empty());
    auto pages = engine.Recognize(image);
    ASSERT_TRUE(pages) << pages.error().message;
    // Each of these image files holds a single page, so exactly one page is expected.
    ASSERT_EQ(pages->size(), 1u);
    EXPECT_GT((*pages)[0].width, 0);
    EXPECT_NE(AllText(*pages).find(c.text), std::string::npos) << AllText(*pages);
  }
}

TEST_F(LocalEngineTest, NamesWhatIsWrongWithAFile) {
  LocalEngine engine(EngineOptions());
  Bytes cut_png = ReadFile(std::filesystem::path(ULVEXOCR_TESTDATA_DIR) / "photos/short.png");
  cut_png.resize(cut_png.size() / 2);  // within the pixel data
  // A PNG that claims 60000 x 60000 pixels and holds none.
  const Bytes huge_png = {0x89, 'P',  'N', 'G', '\r', '\n', 0x1a, '\n', 0,    0,    0,
                          13,   'I',  'H', 'D', 'R',  0,    0,    0xea, 0x60, 0,    0,
                          0xea, 0x60, 8,   2,   0,    0,    0,    0x2f, 0x8c, 0x5b, 0x4a,
                          0,    0,    0,   0,   'I',  'E',  'N',  'D',  0xae, 0x42, 0x60, 0x82};
  // Each case pairs some bytes with the error kind they must produce.
  const struct {
    const char* name;
    Bytes bytes;
    LocalEngineError::Kind kind;
  } cases[] = {
      {"text", Bytes{'h', 'e', 'l', 'l', 'o'}, LocalEngineError::Kind::kNotAnImage},
      {"too many pixels", huge_png, LocalEngineError::Kind::kTooLarge},
      {"cut short", cut_png, LocalEngineError::Kind::kUndecodable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Besides the kind, every failure must carry a non-empty message.
    auto pages = engine.Recognize(c.bytes);
    ASSERT_FALSE(pages);
    EXPECT_EQ(pages.error().kind, c.kind) << pages.error().message;
    EXPECT_FALSE(pages.error().message.empty());
  }
}

TEST_F(LocalEngineTest, AMissingModelIsNamedEveryTime) {
  LocalEngine::Options options = EngineOptions();
  options.files.detector = kModels / "missing_det.onnx";
  LocalEngine engine(options);
  const Bytes image = ReadFile(std::filesystem::path(ULVEXOCR_TESTDATA_DIR) / "photos/text_cls.jpg");
  // The second attempt must fail in the same way and still name the missing file.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto pages = engine.Recognize(image);
    ASSERT_FALSE(pages);
    EXPECT_EQ(pages.error().kind, LocalEngineError::Kind::kEngineUnavailable);
    EXPECT_NE(pages.error().message.find("missing_det.onnx"), std::string::npos) << pages.error().message;
  }
}

// Four threads share two readers, so at least two of them wait for a reader; all four must still
// produce the same text.
TEST_F(LocalEngineTest, RecognitionsAtOnceShareTheReaders) {
  LocalEngine engine(EngineOptions(2));
  const Bytes image = ReadFile(std::filesystem::path(ULVEXOCR_TESTDATA_DIR) / "photos/test_without_det.jpg");
  std::vector<std::string> texts(4);
  {
    // The jthreads join when this block ends, so every text is written before the comparisons
    // below.
    std::vector<std::jthread> threads;
    for (std::string& text : texts) {
      threads.emplace_back([&engine, &image, &text] {
        auto pages = engine.Recognize(image);
        // A failure is stored with its message, so a mismatch in the check below shows why.
        text = pages ? AllText(*pages) : "failed: " + pages.error().message;
      });
    }
  }
  for (const std::string& text : texts) EXPECT_EQ(text, texts[0]);
  EXPECT_NE(texts[0].find("在中国作家协会"), std::string::npos) << texts[0];
}

TEST_F(LocalEngineTest, AStopEndsTheWaitForAReader) {
  LocalEngine engine(EngineOptions(1));
  const Bytes image = ReadFile(std::filesystem::path(ULVEXOCR_TESTDATA_DIR) / "photos/text_cls.jpg");
  std::stop_source stop;
  // The stop is requested before the call, so the wait for the only reader ends at once.
  stop.request_stop();
  auto pages = engine.Recognize(image, stop.get_token());
  ASSERT_FALSE(pages);
  EXPECT_EQ(pages.error().kind, LocalEngineError::Kind::kCancelled);
  // The reader is free again.
  EXPECT_TRUE(engine.Recognize(image));
}

TEST_F(LocalEngineTest, ReadsHereOnlyWhenNothingAnswersAtTheBuiltInAddress) {
  const Bytes image = ReadFile(std::filesystem::path(ULVEXOCR_TESTDATA_DIR) / "photos/text_cls.jpg");
  // The test server answers every request with 200 and the same one-line JSON body.
  testing::TestServer service([](const testing::TestServer::Request&) {
    return testing::TestServer::Reply{200, R"({"lines":["from the service"]})"};
  });
  // The closed port gives a URL at which nothing listens.
  testing::ClosedPort closed;

  // A service that answers is used.
  LocalRecognizer answered(EngineOptions());
  // The third field is true for the built-in address and false for a URL the user set.
  Settings settings{service.url(), std::string(64, 'A'), true};
  auto text = answered.RecognizeImage(image, settings);
  ASSERT_TRUE(text) << DescribeError(text.error());
  EXPECT_EQ(*text, "from the service");
  EXPECT_FALSE(answered.reading_here());

  // A URL the user set is never replaced by the engine here.
  LocalRecognizer configured(EngineOptions());
  settings = {closed.url(), std::string(64, 'A'), false};
  text = configured.RecognizeImage(image, settings);
  ASSERT_FALSE(text);
  // The connection failure is passed back as it is, with no engine run.
  EXPECT_EQ(text.error().kind, RecognitionError::Kind::kConnectionFailed);
  EXPECT_FALSE(configured.reading_here());

  // Nothing at the built-in address: read here, and from then on.
  LocalRecognizer alone(EngineOptions());
  settings = {closed.url(), std::string(64, 'A'), true};
  text = alone.RecognizeImage(image, settings);
  ASSERT_TRUE(text) << DescribeError(text.error());
  EXPECT_EQ(*text, "怪我咯");
  EXPECT_TRUE(alone.reading_here());
  // The pages result is JSON: one page whose first line has its text and a box of four points.
  auto pages = alone.RecognizePages(image, settings);
  ASSERT_TRUE(pages) << DescribeError(pages.error());
  const auto json = nlohmann::json::parse(*pages);
  ASSERT_EQ(json["pages"].size(), 1u);
  EXPECT_EQ(json["pages"][0]["lines"][0]["text"], "怪我咯");
  EXPECT_EQ(json["pages"][0]["lines"][0]["box"].size(), 4u);
  // Images can be read here, but a PDF fails with kLocalEngineFailed, and its detail contains the
  // text of kServiceUrlSetting.
  auto pdf = alone.RecognizePdf(image, settings);
  ASSERT_FALSE(pdf);
  EXPECT_EQ(pdf.error().kind, RecognitionError::Kind::kLocalEngineFailed);
  EXPECT_NE(pdf.error().detail.find(kServiceUrlSetting), std::string::npos);
}

}  // namespace
}  // namespace ulvexocr
