/*
 * Checks that Tesseract language data is installed, screens and decodes uploaded images with
 * Leptonica, and turns an image into normalized text lines. CheckLanguagesInstalled checks a
 * '+'-separated language list against the tessdata folder, and Engine::Load then initializes
 * Tesseract with that list. CheckImageHeader reads only the header to refuse oversized images
 * before DecodeImage decodes them in full. Recognize wires the caller's stop flag and a deadline
 * into Tesseract's progress monitor. EnginePool lends each engine to one caller at a time under a
 * mutex, lets at most max_waiting callers block for one, and Stop wakes them all to refuse.
 */
#include "service/engine.h"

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

#include "service/text_lines.h"

namespace ulvexocr {
namespace {

constexpr char kDebianTessdataDir[] = "/usr/share/tesseract-ocr/5/tessdata";

// Names that are empty or hold anything but letters, digits and underscore are rejected, so lists
// like "eng+" or "../x" never become a file path.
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

// Tesseract's cancel callback; stop is the caller's atomic flag, passed through cancel_this.
bool ShouldCancel(void* stop, int /*words*/) { return static_cast<const std::atomic<bool>*>(stop)->load(); }

}  // namespace

// A TESSDATA_PREFIX that is set but empty counts as unset.
std::string DefaultTessdataDir() {
  const char* prefix = std::getenv("TESSDATA_PREFIX");
  return prefix != nullptr && *prefix != '\0' ? prefix : kDebianTessdataDir;
}

std::expected<void, std::string> CheckLanguagesInstalled(const std::string& tessdata_dir,
                                                         const std::string& languages) {
  std::size_t start = 0;
  while (true) {
    // find gives npos once no '+' remains, and min turns that into size so the last name runs to
    // the end. For "chi_sim+eng": end=7 gives "chi_sim", start becomes 8, then end=11 gives "eng"
    // and the loop returns.
    const std::size_t end = std::min(languages.find('+', start), languages.size());
    const std::string language = languages.substr(start, end - start);
    if (!IsLanguageName(language)) {
      return std::unexpected("\"" + languages + "\" is no list of Tesseract languages such as chi_sim+eng");
    }
    const std::filesystem::path file = std::filesystem::path(tessdata_dir) / (language + ".traineddata");
    std::error_code error;
    // The error_code overload does not throw; a path that cannot be examined is reported as
    // missing.
    if (!std::filesystem::is_regular_file(file, error)) {
      return std::unexpected("the language " + language + " is not installed: " + file.string() +
                             " is missing; install the Debian package " + DebianPackageOf(language) +
                             " (or set TESSDATA_PREFIX to the folder that holds it)");
    }
    if (end == languages.size()) return {};
    start = end + 1;
  }
}

void PixDeleter::operator()(Pix* pix) const { pixDestroy(&pix); }

std::expected<void, ImageError> CheckImageHeader(ByteView bytes, std::uint64_t max_pixels) {
  l_int32 format = 0, width = 0, height = 0, bits = 0, samples = 0, colormap = 0;
  // Only the header is parsed, so a huge image is refused before any pixel buffer is allocated.
  if (pixReadHeaderMem(bytes.data(), bytes.size(), &format, &width, &height, &bits, &samples, &colormap) !=
          0 ||
      width <= 0 || height <= 0) {
    return std::unexpected(
        ImageError{ImageError::Kind::kNotAnImage,
                   "the image is in no format that can be read (PNG, JPEG, BMP, TIFF, GIF, WebP...)"});
  }
  // The product is taken in 64 bits: 100000 x 100000 is 10^10, beyond int32.
  const std::uint64_t pixels = std::uint64_t(width) * std::uint64_t(height);
  if (pixels > max_pixels) {
    return std::unexpected(
        ImageError{ImageError::Kind::kTooLarge, "the image has " + std::to_string(width) + " x " +
                                                    std::to_string(height) + " pixels, more than the " +
                                                    std::to_string(max_pixels) + " allowed"});
  }
  return {};
}

std::expected<PixPtr, ImageError> DecodeImage(ByteView bytes) {
  PixPtr pix(pixReadMem(bytes.data(), bytes.size()));
  if (!pix) {
    return std::unexpected(ImageError{ImageError::Kind::kUndecodable, "the image could not be decoded"});
  }
  return pix;
}

void Engine::ApiDeleter::operator()(tesseract::TessBaseAPI* api) const {
  api->End();
  delete api;
}

Engine::Engine() : api_(new tesseract::TessBaseAPI) {}
Engine::~Engine() = default;

std::expected<std::unique_ptr<Engine>, std::string> Engine::Load(const EngineConfig& config) {
  std::unique_ptr<Engine> engine(new Engine);
  tesseract::TessBaseAPI& api = *engine->api_;
  // Tesseract's notes ("Estimating resolution as ...") would mix with the
  // request log on standard error.
  api.SetVariable("debug_file", "/dev/null");
  // On failure the engine is destroyed here, and ApiDeleter still calls End.
  if (api.Init(config.tessdata_dir.c_str(), config.languages.c_str(), tesseract::OEM_DEFAULT) != 0) {
    return std::unexpected("Tesseract could not load the languages " + config.languages + " from " +
                           config.tessdata_dir);
  }
  api.SetPageSegMode(static_cast<tesseract::PageSegMode>(config.page_segmentation_mode));
  return engine;
}

std::expected<std::vector<std::string>, RecognitionFailure> Engine::Recognize(
    const Pix& image, std::chrono::milliseconds timeout, const std::atomic<bool>& stop) {
  tesseract::TessBaseAPI& api = *api_;
  // Clear() drops the image and the results but keeps the loaded languages.
  struct ClearOnExit {
    tesseract::TessBaseAPI& api;
    // Runs on every return, failures included, so the next request on this engine starts without
    // the previous image or results.
    ~ClearOnExit() { api.Clear(); }
  } clear_on_exit{api};

  api.SetImage(const_cast<Pix*>(&image));
  tesseract::ETEXT_DESC monitor;
  monitor.cancel = &ShouldCancel;
  monitor.cancel_this = const_cast<std::atomic<bool>*>(&stop);
  // The deadline is an int32 count of milliseconds: a timeout of 0 or less becomes 1 ms, and a
  // longer one is capped at the int32 maximum instead of wrapping.
  monitor.set_deadline_msecs(static_cast<std::int32_t>(
      std::clamp<std::int64_t>(timeout.count(), 1, std::numeric_limits<std::int32_t>::max())));
  const int status = api.Recognize(&monitor);
  // Stop is checked before the deadline, so a shutdown is reported as kStopped even if time also
  // ran out; status comes last so a cancelled or late run is reported by its cause.
  if (stop.load()) return std::unexpected(RecognitionFailure::kStopped);
  if (monitor.deadline_exceeded()) return std::unexpected(RecognitionFailure::kTimedOut);
  if (status != 0) return std::unexpected(RecognitionFailure::kFailed);

  std::vector<std::string> lines;
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (it == nullptr) return lines;
  do {
    const std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
    // continue in a do-while jumps to the condition, so the iterator still advances past the empty
    // line.
    if (text == nullptr) continue;
    std::string line = NormalizeLine(text.get());
    if (!line.empty()) lines.push_back(std::move(line));
  } while (it->Next(tesseract::RIL_TEXTLINE));
  return lines;
}

EnginePool::EnginePool(std::vector<std::unique_ptr<Engine>> engines, std::size_t max_waiting)
    : engines_(std::move(engines)), max_waiting_(max_waiting) {
  // Every engine starts free; engines_ owns them, free_ holds pointers to the idle ones.
  for (const auto& engine : engines_) free_.push_back(engine.get());
}

// The moved-from lease keeps a null pool, so its destructor releases nothing.
EnginePool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), engine_(std::exchange(other.engine_, nullptr)) {}

EnginePool::Lease::~Lease() {
  if (pool_ != nullptr) pool_->Release(engine_);
}

std::expected<EnginePool::Lease, EnginePool::Refusal> EnginePool::Acquire() {
  std::unique_lock lock(mutex_);
  if (stopping_) return std::unexpected(Refusal::kStopping);
  if (free_.empty()) {
    // A full queue is refused at once instead of blocking; with max_waiting 0 nobody ever waits.
    if (waiting_ >= max_waiting_) return std::unexpected(Refusal::kQueueFull);
    ++waiting_;
    // The predicate is rechecked after every wakeup, and each Release wakes one waiter for the one
    // engine it returns.
    freed_.wait(lock, [this] { return stopping_ || !free_.empty(); });
    --waiting_;
    // If Stop and a release happen together, stopping still wins.
    if (stopping_) return std::unexpected(Refusal::kStopping);
  }
  Engine* engine = free_.back();
  free_.pop_back();
  return Lease(this, engine);
}

void EnginePool::Release(Engine* engine) {
  {
    std::lock_guard lock(mutex_);
    free_.push_back(engine);
  }
  freed_.notify_one();
}

void EnginePool::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // notify_all so every blocked Acquire sees stopping_; engines already leased return to free_
  // through Release as usual.
  freed_.notify_all();
}

}  // namespace ulvexocr
