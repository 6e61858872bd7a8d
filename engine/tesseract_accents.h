#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "engine/latin_accents.h"
#include "engine/line_rereader.h"

namespace tesseract {
class TessBaseAPI;
}

namespace ulvexocr {

// Tesseract's model of Latin script, from Debian's tesseract-ocr-script-latn:
// it writes the accented letters of the European languages.
inline constexpr char kLatinScriptModel[] = "Latin";

// The English word lists of Debian's wamerican and wbritish, the first
// found of which spares English lines the second reading.
inline constexpr const char* kEnglishWordLists[] = {"/usr/share/dict/american-english",
                                                    "/usr/share/dict/british-english"};

// The first of kEnglishWordLists that loads, with its path; nothing where
// none is installed.
struct EnglishWords {
  std::shared_ptr<const WordList> words;
  std::string path;
};
std::optional<EnglishWords> LoadEnglishWords();

// Reads the Latin-script lines (IsLatinLine) again with Tesseract, one line
// at a time, and takes the accents of its reading into the engine's
// (TakeAccents); any other line, and a line made only of the words of
// `skipped_words` (English), is given back untouched without running
// Tesseract.
class TesseractAccents final : public LineRereader {
 public:
  // Loads `languages` ("Latin", "fra+deu") from `tessdata_dir` once; fails
  // with the language that is missing and its Debian package, or with
  // Tesseract's refusal.
  static std::expected<std::unique_ptr<TesseractAccents>, std::string> Load(
      const std::string& tessdata_dir, const std::string& languages,
      std::shared_ptr<const WordList> skipped_words = nullptr);
  ~TesseractAccents() override;
  TesseractAccents(const TesseractAccents&) = delete;
  TesseractAccents& operator=(const TesseractAccents&) = delete;

  // A reading with accents the engine's lacked, or nothing: the line is not
  // Latin script, Tesseract read nothing or the same.
  std::optional<std::string> Reread(const LineImage& line, const std::string& text) override;

  // Lines given to Tesseract so far.
  std::size_t lines_read() const { return lines_read_; }

 private:
  TesseractAccents();
  struct ApiDeleter {
    void operator()(tesseract::TessBaseAPI* api) const;
  };
  std::unique_ptr<tesseract::TessBaseAPI, ApiDeleter> api_;
  std::shared_ptr<const WordList> skipped_words_;
  std::size_t lines_read_ = 0;
};

}  // namespace ulvexocr
