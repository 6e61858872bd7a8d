// The accents of Latin lines: which lines are Latin, how a second reading's
// accents are taken into the first (tables, no model), and accented
// paragraphs read through the PP-OCR engine with Tesseract's Latin model.
#include "engine/latin_accents.h"

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#include <QImage>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/utf8.h"
#include "engine/image.h"
#include "engine/paddle/paddle_engine.h"
#include "engine/tesseract_accents.h"
#include "engine/tesseract_engine.h"
#include "tests/support/test_images.h"

namespace ulvexocr {
namespace {

TEST(WithoutAccentTest, BaseLetters) {
  const struct {
    char32_t letter, base;
  } cases[] = {
      {U'é', U'e'},
      {U'È', U'E'},
      {U'ç', U'c'},
      {U'Ç', U'C'},
      {U'ñ', U'n'},
      {U'ö', U'o'},
      {U'Ü', U'U'},
      {U'ã', U'a'},
      {U'õ', U'o'},
      {U'â', U'a'},
      {U'ÿ', U'y'},
      {U'Ÿ', U'Y'},
      {U'ő', U'o'},
      {U'ł', U'l'},
      {U'Ž', U'Z'},
      {U'ș', U's'},
      {U'Ț', U'T'},
      {U'ı', U'i'},
      // No base letter with a mark: themselves.
      {U'ß', U'ß'},
      {U'æ', U'æ'},
      {U'Œ', U'Œ'},
      {U'þ', U'þ'},
      {U'×', U'×'},
      {U'÷', U'÷'},
      {U'a', U'a'},
      {U'?', U'?'},
      {U'中', U'中'},
      {U'ſ', U'ſ'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.letter));
    EXPECT_EQ(WithoutAccent(c.letter), c.base);
  }
  // Every letter of the two blocks folds to an ASCII letter or to itself.
  for (char32_t c = 0xC0; c < 0x180; ++c) {
    const char32_t base = WithoutAccent(c);
    EXPECT_TRUE(base == c || (base < 0x80 && std::isalpha(static_cast<int>(base))))
        << std::hex << unsigned(c);
  }
}

TEST(IsLatinLineTest, LatinLettersWithoutCjk) {
  const struct {
    const char* line;
    bool latin;
  } cases[] = {
      {"The quick brown fox", true},
      {"Où est la gare ?", true},
      {"Größe, Straße, Bäume.", true},
      {"ŁÓDŹ", true},
      {"Total 42.50", true},
      {"abc", true},
      {"ab", false},                   // too few letters
      {"12:30 - 14:45 (3 h)", false},  // digits and signs
      {"v2.4.1 (2026-12-13)", false},
      {"今天下午三点在会议室开会", false},
      {"会议时间 14:30 地点 Room 502", false},  // one CJK character is enough
      {"Room 502 的", false},
      {"안녕하세요 hello world", false},
      {"Ｒｏｏｍ", false},  // full-width forms are CJK
      {"Привет мир", false},
      {"", false},
      {"ab\xff\xfe\xfd", false},  // invalid bytes count as neither
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(IsLatinLine(c.line), c.latin);
  }
}

TEST(OnlyWordsOfTest, LinesOfListedWordsOnly) {
  const WordList words = WordList::Of(
      {"the", "quick", "brown", "fox", "Total", "paper", "don't", "dogs", "Paris", "is", "café", "a"});
  const struct {
    const char* line;
    bool only_listed;
  } cases[] = {
      {"The quick brown fox", true},
      {"THE QUICK BROWN FOX", true},  // capitals of a listed word
      {"Paris is a café", true},      // as the list writes them
      {"paris", true},                // a name written small
      {"PARIS", true},
      {"Total 42.50", true},    // numbers are no words
      {"ISO9001 paper", true},  // nor are codes
      {"don't, dogs' quick", true},
      {"the quick brown renard", false},
      {"the ocr fox", true},    // short words out of the list are abbreviations
      {"ocr kbd", false},       // but some word must be listed
      {"the quick où", false},  // not when they have an accent
      {"Funf quick", false},
      {"Ca coute tres cher", false},
      {"CAFÉ", false},      // the list has it only in small letters
      {"dit-elle", false},  // a hyphen parts words
      {"Der schnelle braune Fuchs", false},
      {"12:30 42.50", false},  // no word at all
      {"", false},
      {"the \xff quick", false},    // invalid bytes
      {"the café1 quick", false},   // an accent in a code still counts
      {"the Việt quick", false},    // a letter with marks the accents lack
      {"the Ελλάδα quick", false},  // another alphabet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(OnlyWordsOf(words, c.line), c.only_listed);
  }
}

TEST(WordListTest, LoadNamesTheFileItCannotUse) {
  const std::filesystem::path folder = std::filesystem::path(::testing::TempDir()) / "word_list_test";
  std::filesystem::create_directories(folder);
  const std::filesystem::path listed = folder / "words", empty = folder / "empty",
                              missing = folder / "missing";
  std::ofstream(listed) << "fox\nThe\n\nquick\r\n";
  std::ofstream{empty};
  const auto loaded = WordList::Load(listed);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(OnlyWordsOf(*loaded, "The quick fox"));
  for (const auto& file : {empty, missing}) {
    const auto refused = WordList::Load(file);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find(file.string()), std::string::npos) << refused.error();
  }
  std::filesystem::remove_all(folder);
}

TEST(TakeAccentsTest, TakesAccentsWhereTheReadingsAgree) {
  const struct {
    const char* name;
    const char* reading;
    const char* accented;
    const char* expected;
  } cases[] = {
      // Accents taken.
      {"plain letters", "Je prefere le cafe a la creme.", "Je préfère le café à la crème.",
       "Je préfère le café à la crème."},
      {"letters the model lacks", "A raposa salta sobre o cao preguicoso.",
       "A raposa salta sobre o cão preguiçoso.", "A raposa salta sobre o cão preguiçoso."},
      {"capitals", "Ca coute tres cher", "Ça coûte très cher", "Ça coûte très cher"},

      {"a misread letter", "Grosse, StraBe", "Grosse, Straße", "Grosse, Straße"},
      {"a dropped letter", "Grße", "Größe", "Größe"},
      {"two dropped letters together", "Die Gre der", "Die Größe der", "Die Größe der"},
      {"a dropped letter at the start", "a coute", "Ça coute", "Ça coute"},
      {"a dropped letter at the end", "Je suis all", "Je suis allé", "Je suis allé"},
      {"the reading's blanks stay", "Fuchs springt uber den", "Fuchsspringt  überden",
       "Fuchs springt über den"},
      // Disagreements ignored.
      {"same", "The quick brown fox", "The quick brown fox", "The quick brown fox"},
      {"a different plain letter", "The quick brown fox", "The qoick brown fox", "The quick brown fox"},
      {"only the accent of a word that otherwise differs", "preguicoso", "preguiçosa", "preguiçoso"},
      {"an accent stays where the second has none", "Noël approche", "Noel approche", "Noël approche"},
      {"an accent stays where the second has another", "les éleves sont décus", "les êlèves sont dêçus",
       "les élèves sont déçus"},
      {"a letter outside ASCII among other errors", "Die Strasse ist lang", "Die Straßo ist lang",
       "Die Strasse ist lang"},
      {"a dropped letter beside a disagreement", "Die Gre ist", "Die Größa ist", "Die Gre ist"},
      {"a letter read twice", "den Bäume", "den Bàäume", "den Bäume"},
      {"a run of four", "Der Hund Gr ist müde", "Der Hund Gröööß ist müde", "Der Hund Gr ist müde"},
      {"punctuation the second adds", "Donde esta", "¿Dónde está", "Dónde está"},
      {"the second reads another line", "Fuchs springt uber den Hund", "Le renard brun saute",
       "Fuchs springt uber den Hund"},
      {"the second reads nothing", "cafe", "", "cafe"},
      {"the first is empty", "", "café", ""},
      {"invalid UTF-8 in the second", "cafe", "caf\xc3", "cafe"},
      {"invalid UTF-8 in the first", "caf\xc3", "café", "caf\xc3"},
      {"a letter outside the European ones", "les eleves sont", "les ẹleves sont", "les eleves sont"},
      {"a letter of another script", "Die Strasse ist lang", "Die Straβe ist lang", "Die Strasse ist lang"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TakeAccents(c.reading, c.accented), c.expected);
  }
}

// With the models: accented paragraphs read with their accents, and no
// line that is not Latin goes to Tesseract.

const std::filesystem::path kModels = ULVEXOCR_BIN_DIR "/../share/ulvexocr/models";
const std::filesystem::path kRuntime = ULVEXOCR_BIN_DIR "/../lib/ulvexocr/libonnxruntime.so.1";

class AccentedPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto files = paddle::PaddleFilesIn(kModels, kRuntime);
    if (paddle::FirstMissingFile(files)) return;
    auto loaded = paddle::PaddleModels::Load(files, {});
    ASSERT_TRUE(loaded) << loaded.error().message();
    models_ = new std::shared_ptr<const paddle::PaddleModels>(*loaded);
  }
  static void TearDownTestSuite() {
    delete models_;
    models_ = nullptr;
  }
  void SetUp() override {
    if (models_ == nullptr) GTEST_SKIP() << "no PP-OCR models and ONNX Runtime in the build tree";
    auto accents = TesseractAccents::Load(DefaultTessdataDir(), kLatinScriptModel);
    ASSERT_TRUE(accents) << accents.error();
    accents_ = accents->get();
    engine_.emplace(*models_, paddle::PaddleEngine::RereadWith(std::move(*accents)));
  }

  static std::vector<std::string> Read(paddle::PaddleEngine& engine, const std::vector<std::string>& lines,
                                       const testing::TextLayout& layout) {
    const Bytes png = testing::EncodeImage(testing::RenderLines(lines, layout), "PNG");
    const PixPtr pix(pixReadMem(png.data(), png.size()));
    EXPECT_TRUE(pix);
    if (!pix) return {};
    const std::atomic<bool> stop{false};
    auto read = engine.Recognize(*pix, std::chrono::minutes(2), stop);
    EXPECT_TRUE(read);
    return read ? *read : std::vector<std::string>{};
  }

  static std::shared_ptr<const paddle::PaddleModels>* models_;
  std::optional<paddle::PaddleEngine> engine_;
  const TesseractAccents* accents_ = nullptr;  // owned by engine_
};
std::shared_ptr<const paddle::PaddleModels>* AccentedPageTest::models_ = nullptr;

// The text without its accents, and how often it holds each of the letters
// the PP-OCR model lacks.
std::string Plain(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    for (std::size_t pos = 0; pos < line.size();) {
      const Utf8Char c = ReadUtf8(line, pos);
      AppendUtf8(out, WithoutAccent(c.code));
      pos += c.size;
    }
    out += '\n';
  }
  return out;
}
std::vector<std::size_t> LackedLetters(const std::vector<std::string>& lines) {
  std::vector<std::size_t> counts;
  for (const std::string_view letter : {"ç", "ñ", "ö", "ß", "ë"}) {
    std::size_t count = 0;
    for (const std::string& line : lines) {
      for (std::size_t at = line.find(letter); at != std::string::npos; at = line.find(letter, at + 1))
        ++count;
    }
    counts.push_back(count);
  }
  return counts;
}

TEST_F(AccentedPageTest, ReadsAccentedParagraphsWithTheirAccents) {
  // Tesseract sometimes takes one accent for another (ê for é), so what is
  // checked is the letters the PP-OCR model cannot write and the text
  // around them.
  const std::vector<std::vector<std::string>> paragraphs = {
      {"Noël approche, les élèves sont déçus."},
      {"Der schnelle braune Fuchs springt über", "den faulen Hund. Größe, Straße, Bäume."},
      {"El pingüino comió ñoquis en Sevilla."},
      {"Não há informação sobre a eleição."},
  };
  const testing::TextLayout layout = {
      .family = "DejaVu Sans", .pixel_size = 24, .margin = 24, .line_step_percent = 160};
  paddle::PaddleEngine without_accents(*models_);
  for (const auto& lines : paragraphs) {
    SCOPED_TRACE(lines.front());
    const std::vector<std::string> read = Read(*engine_, lines, layout);
    EXPECT_EQ(LackedLetters(read), LackedLetters(lines));
    EXPECT_EQ(Plain(read), Plain(lines));
    // They come from Tesseract: the PP-OCR model alone has none of them.
    const std::vector<std::size_t> none(LackedLetters(lines).size(), 0);
    EXPECT_EQ(LackedLetters(Read(without_accents, lines, layout)), none);
  }
  EXPECT_GE(accents_->lines_read(), 5U);
}

// A line of English words holds no letter the recogniser lacks: only the
// other lines go to Tesseract, and they still get their accents.
TEST_F(AccentedPageTest, SparesLinesOfEnglishWords) {
  auto sparing = TesseractAccents::Load(DefaultTessdataDir(), kLatinScriptModel,
                                        std::make_shared<const WordList>(WordList::Of(
                                            {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog",
                                             "please", "send", "report", "before", "Friday", "noon"})));
  ASSERT_TRUE(sparing) << sparing.error();
  const TesseractAccents& reader = **sparing;
  paddle::PaddleEngine engine(*models_, paddle::PaddleEngine::RereadWith(std::move(*sparing)));
  const std::vector<std::string> lines = {"The quick brown fox jumps over the lazy dog",
                                          "Noël approche, les élèves sont déçus.",
                                          "Please send the report before Friday noon"};
  const std::vector<std::string> read = Read(
      engine, lines, {.family = "DejaVu Sans", .pixel_size = 24, .margin = 24, .line_step_percent = 160});
  EXPECT_EQ(LackedLetters(read), LackedLetters(lines));
  EXPECT_EQ(Plain(read), Plain(lines));
  EXPECT_EQ(reader.lines_read(), 1U);
}

TEST_F(AccentedPageTest, SendsNoChineseLineToTesseract) {
  const std::vector<std::string> lines = {"今天下午三点在会议室开会", "请在截止日期前提交申请材料",
                                          "本机识别文字不需要联网"};
  EXPECT_EQ(Read(*engine_, lines,
                 {.family = "Noto Sans CJK SC", .pixel_size = 28, .margin = 30, .line_step_percent = 160}),
            lines);
  EXPECT_EQ(accents_->lines_read(), 0U);
}

// Rereading a page's lines may take seconds: a stop is heard between them.
TEST_F(AccentedPageTest, StopsBetweenRereads) {
  struct StoppingRereader final : LineRereader {
    explicit StoppingRereader(std::atomic<bool>& stop) : stop(stop) {}
    std::optional<std::string> Reread(const LineImage&, const std::string&) override {
      ++calls;
      stop = true;
      return std::nullopt;
    }
    std::atomic<bool>& stop;
    int calls = 0;
  };
  std::atomic<bool> stop{false};
  auto rereader = std::make_unique<StoppingRereader>(stop);
  const StoppingRereader& seen = *rereader;
  paddle::PaddleEngine engine(*models_, paddle::PaddleEngine::RereadWith(std::move(rereader)));
  const Bytes png = testing::EncodeImage(testing::RenderLines(
      {"The quick brown fox jumps over the lazy dog", "Please send the report before Friday noon",
       "Recognition runs offline on this machine"},
      {.family = "DejaVu Sans", .pixel_size = 24, .margin = 24, .line_step_percent = 160}));
  const PixPtr pix(pixReadMem(png.data(), png.size()));
  ASSERT_TRUE(pix);
  const auto read = engine.Recognize(*pix, std::chrono::minutes(2), stop);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), RecognitionFailure::kStopped);
  EXPECT_EQ(seen.calls, 1);
}

}  // namespace
}  // namespace ulvexocr
