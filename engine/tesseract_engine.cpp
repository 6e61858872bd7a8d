/*
 * Runs Tesseract over a page image and returns its words as lines in reading order, after checking
 * that each requested language model is on disk. Load sets up one TessBaseAPI with the configured
 * languages, segmentation mode and thresholding method; each RecognizePage then sets an image,
 * recognises it under a deadline and a stop flag, walks the words and hands them to ArrangeWords,
 * clearing image and results on the way out while the loaded languages stay for the next page.
 */
#include "engine/tesseract_engine.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <utility>

#include "engine/reading_order.h"
#include "engine/text_lines.h"

namespace ulvexocr {
namespace {

constexpr char kDebianTessdataDir[] = "/usr/share/tesseract-ocr/5/tessdata";

bool IsLanguageName(const std::string& name) {
  // Letters, digits and underscores only, never empty, so no separator or dot reaches the file
  // name built from it.
  return !name.empty() && std::all_of(name.begin(), name.end(),
                                      [](unsigned char c) { return std::isalnum(c) != 0 || c == '_'; });
}

// Debian names its language packages tesseract-ocr-chi-sim for chi_sim.
std::string DebianPackageOf(std::string language) {
  // chi_sim becomes tesseract-ocr-chi-sim, and Latin becomes tesseract-ocr-latin.
  for (char& c : language) {
    c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return "tesseract-ocr-" + language;
}

// Tesseract calls this with the monitor's cancel_this, here the caller's stop flag; true ends
// recognition early.
bool ShouldCancel(void* stop, int /*words*/) { return static_cast<const std::atomic<bool>*>(stop)->load(); }

}  // namespace

std::string DefaultTessdataDir() {
  const char* prefix = std::getenv("TESSDATA_PREFIX");
  return prefix != nullptr && *prefix != '\0' ? prefix : kDebianTessdataDir;
}

std::expected<void, std::string> CheckLanguagesInstalled(const std::string& tessdata_dir,
                                                         const std::string& languages) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(languages.find('+', start), languages.size());
    // For "fra+deu" the loop takes "fra" (0 to 3), then "deu" (4 to the end) and returns; an empty
    // list or a doubled "+" gives an empty name and fails.
    const std::string language = languages.substr(start, end - start);
    if (!IsLanguageName(language)) {
      return std::unexpected("\"" + languages + "\" is no list of Tesseract languages such as chi_sim+eng");
    }
    const std::filesystem::path file = std::filesystem::path(tessdata_dir) / (language + ".traineddata");
    // The error_code overload keeps a filesystem error, such as an unreadable folder, from
    // throwing; it counts as missing.
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) {
      return std::unexpected("the language " + language + " is not installed: " + file.string() +
                             " is missing; install the Debian package " + DebianPackageOf(language) +
                             " (or set TESSDATA_PREFIX to the folder that holds it)");
    }
    if (end == languages.size()) return {};
    start = end + 1;
  }
}

void TesseractEngine::ApiDeleter::operator()(tesseract::TessBaseAPI* api) const {
  api->End();
  delete api;
}

TesseractEngine::TesseractEngine() : api_(new tesseract::TessBaseAPI) {}
TesseractEngine::~TesseractEngine() = default;

std::expected<std::unique_ptr<TesseractEngine>, std::string> TesseractEngine::Load(
    const TesseractConfig& config) {
  std::unique_ptr<TesseractEngine> engine(new TesseractEngine);
  tesseract::TessBaseAPI& api = *engine->api_;
  // Tesseract's notes ("Estimating resolution as ...") would mix with the
  // request log on standard error.
  api.SetVariable("debug_file", "/dev/null");
  if (api.Init(config.tessdata_dir.c_str(), config.languages.c_str(), tesseract::OEM_DEFAULT) != 0) {
    return std::unexpected("Tesseract could not load the languages " + config.languages + " from " +
                           config.tessdata_dir);
  }
  api.SetPageSegMode(static_cast<tesseract::PageSegMode>(config.page_segmentation_mode));
  // SetVariable returning false is taken as this Tesseract lacking the method, so loading fails
  // once rather than every page.
  if (!api.SetVariable("thresholding_method", std::to_string(config.thresholding_method).c_str())) {
    return std::unexpected("this Tesseract has no thresholding method " +
                           std::to_string(config.thresholding_method) + " (version 5.3 or later has them)");
  }
  return engine;
}

std::expected<RecognizedPage, RecognitionFailure> TesseractEngine::RecognizePage(
    const Pix& image, std::chrono::milliseconds timeout, const std::atomic<bool>& stop) {
  tesseract::TessBaseAPI& api = *api_;
  // Clear() drops the image and the results but keeps the loaded languages.
  struct ClearOnExit {
    tesseract::TessBaseAPI& api;
    ~ClearOnExit() { api.Clear(); }
  } clear_on_exit{api};

  api.SetImage(const_cast<Pix*>(&image));
  tesseract::ETEXT_DESC monitor;
  monitor.cancel = &ShouldCancel;
  monitor.cancel_this = const_cast<std::atomic<bool>*>(&stop);
  // The deadline is a 32-bit count of milliseconds: a zero or negative timeout becomes 1 ms, and
  // anything past about 24.8 days is capped.
  monitor.set_deadline_msecs(static_cast<std::int32_t>(
      std::clamp<std::int64_t>(timeout.count(), 1, std::numeric_limits<std::int32_t>::max())));
  const int status = api.Recognize(&monitor);
  // The stop flag is checked before the deadline, so a stopped request reads as kStopped even if
  // its time also ran out; either outranks Recognize's own status.
  if (stop.load()) return std::unexpected(RecognitionFailure::kStopped);
  if (monitor.deadline_exceeded()) return std::unexpected(RecognitionFailure::kTimedOut);
  if (status != 0) return std::unexpected(RecognitionFailure::kFailed);

  RecognizedPage page{.width = static_cast<int>(pixGetWidth(const_cast<Pix*>(&image))),
                      .height = static_cast<int>(pixGetHeight(const_cast<Pix*>(&image))),
                      .lines = {}};
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  // No iterator means no results: the page comes back with its size and no lines.
  if (it == nullptr) return page;
  // Tesseract's layout analysis reads a page of columns set in rows across
  // (one line of "left  right"): its lines are cut at wide gaps between
  // words and laid out again as the PP-OCR engine's are.
  std::vector<ReadWord> words;
  std::size_t line = 0;
  bool first = true;
  do {
    // Each word carries the index of its Tesseract line, counted up at every line start after the
    // first, so ArrangeWords knows which words Tesseract set together.
    if (!first && it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) ++line;
    first = false;
    const std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_WORD));
    // continue jumps to the loop condition, so Next still runs and the walk moves past the empty
    // word.
    if (text == nullptr) continue;
    int left = 0, top = 0, right = 0, bottom = 0;
    it->BoundingBox(tesseract::RIL_WORD, &left, &top, &right, &bottom);
    words.push_back({.line = line,
                     .text = text.get(),
                     .confidence = std::clamp(it->Confidence(tesseract::RIL_WORD) / 100.0f, 0.0f, 1.0f),
                     .box = {static_cast<float>(left), static_cast<float>(top), static_cast<float>(right),
                             static_cast<float>(bottom)},
                     .blank_before = it->BlanksBeforeWord() > 0});
  } while (it->Next(tesseract::RIL_WORD));
  page.lines = ArrangeWords(words);
  return page;
}

}  // namespace ulvexocr
