#include "engine/tesseract_accents.h"

#include <tesseract/baseapi.h>

#include <vector>

#include "engine/latin_accents.h"
#include "engine/tesseract_engine.h"
#include "engine/text_lines.h"

namespace ulvexocr {

void TesseractAccents::ApiDeleter::operator()(tesseract::TessBaseAPI* api) const {
  api->End();
  delete api;
}

TesseractAccents::TesseractAccents() : api_(new tesseract::TessBaseAPI) {}
TesseractAccents::~TesseractAccents() = default;

std::expected<std::unique_ptr<TesseractAccents>, std::string> TesseractAccents::Load(
    const std::string& tessdata_dir, const std::string& languages,
    std::shared_ptr<const WordList> skipped_words) {
  if (auto installed = CheckLanguagesInstalled(tessdata_dir, languages); !installed) {
    return std::unexpected(installed.error());
  }
  std::unique_ptr<TesseractAccents> reader(new TesseractAccents);
  reader->skipped_words_ = std::move(skipped_words);
  tesseract::TessBaseAPI& api = *reader->api_;
  api.SetVariable("debug_file", "/dev/null");
  // The Latin model's word list (85 MB) is loaded whatever the settings say;
  // Tesseract keeps one copy for all its instances in a process, so each
  // further engine costs about 12 MB.
  if (api.Init(tessdata_dir.c_str(), languages.c_str(), tesseract::OEM_LSTM_ONLY) != 0) {
    return std::unexpected("Tesseract could not load the languages " + languages + " from " + tessdata_dir);
  }
  api.SetPageSegMode(tesseract::PSM_SINGLE_LINE);
  // A line crop carries no resolution, and Tesseract's guess at one only
  // fills its log.
  api.SetVariable("user_defined_dpi", "300");
  return reader;
}

std::optional<EnglishWords> LoadEnglishWords() {
  for (const char* path : kEnglishWordLists) {
    if (auto list = WordList::Load(path)) {
      return EnglishWords{std::make_shared<const WordList>(std::move(*list)), path};
    }
  }
  return std::nullopt;
}

std::optional<std::string> TesseractAccents::Reread(const LineImage& line, const std::string& text) {
  if (!IsLatinLine(text) || line.rgb == nullptr || line.width <= 0 || line.height <= 0) return std::nullopt;
  // The recogniser's confidence is as high on a line that lost its accents
  // as on English (docs/benchmarks.md), so the words tell instead.
  if (skipped_words_ != nullptr && OnlyWordsOf(*skipped_words_, text)) return std::nullopt;
  tesseract::TessBaseAPI& api = *api_;
  struct ClearOnExit {
    tesseract::TessBaseAPI& api;
    ~ClearOnExit() { api.Clear(); }
  } clear_on_exit{api};
  // The crop as it is: enlarged to 64 pixels, the accented paragraphs of
  // bench/accuracy read one letter more, but Latin pages took 1.5 to 1.7
  // times as long instead of 1.3 (docs/benchmarks.md).
  api.SetImage(line.rgb, line.width, line.height, 3, static_cast<int>(line.stride));
  ++lines_read_;
  const std::unique_ptr<char[]> read(api.GetUTF8Text());
  if (read == nullptr) return std::nullopt;
  std::string merged = TakeAccents(text, NormalizeLine(read.get()));
  if (merged == text) return std::nullopt;
  return merged;
}

}  // namespace ulvexocr
