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

#include "engine/text_lines.h"

namespace ulvexocr {
namespace {

constexpr char kDebianTessdataDir[] = "/usr/share/tesseract-ocr/5/tessdata";

bool IsLanguageName(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(),
                                      [](unsigned char c) { return std::isalnum(c) != 0 || c == '_'; });
}

// Debian names its language packages tesseract-ocr-chi-sim for chi_sim.
std::string DebianPackageOf(std::string language) {
  for (char& c : language) {
    c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return "tesseract-ocr-" + language;
}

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
    const std::string language = languages.substr(start, end - start);
    if (!IsLanguageName(language)) {
      return std::unexpected("\"" + languages + "\" is no list of Tesseract languages such as chi_sim+eng");
    }
    const std::filesystem::path file = std::filesystem::path(tessdata_dir) / (language + ".traineddata");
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
  monitor.set_deadline_msecs(static_cast<std::int32_t>(
      std::clamp<std::int64_t>(timeout.count(), 1, std::numeric_limits<std::int32_t>::max())));
  const int status = api.Recognize(&monitor);
  if (stop.load()) return std::unexpected(RecognitionFailure::kStopped);
  if (monitor.deadline_exceeded()) return std::unexpected(RecognitionFailure::kTimedOut);
  if (status != 0) return std::unexpected(RecognitionFailure::kFailed);

  RecognizedPage page{.width = static_cast<int>(pixGetWidth(const_cast<Pix*>(&image))),
                      .height = static_cast<int>(pixGetHeight(const_cast<Pix*>(&image))),
                      .lines = {}};
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (it == nullptr) return page;
  // Tesseract's layout analysis has found the columns and paragraphs: its
  // order and its paragraphs are kept, numbered as they come.
  int paragraph = -1;
  do {
    if (it->IsAtBeginningOf(tesseract::RIL_PARA) || paragraph < 0) ++paragraph;
    const std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
    if (text == nullptr) continue;
    std::string line = NormalizeLine(text.get());
    if (line.empty()) continue;
    int left = 0, top = 0, right = 0, bottom = 0;
    it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom);
    const auto x0 = static_cast<float>(left), y0 = static_cast<float>(top);
    const auto x1 = static_cast<float>(right), y1 = static_cast<float>(bottom);
    page.lines.push_back({.text = std::move(line),
                          .confidence = std::clamp(it->Confidence(tesseract::RIL_TEXTLINE) / 100.0f, 0.0f, 1.0f),
                          .box = {{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}},
                          .paragraph = paragraph});
  } while (it->Next(tesseract::RIL_TEXTLINE));
  return page;
}

}  // namespace ulvexocr
