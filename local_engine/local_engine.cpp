/*
 * Recognises an image on this machine: the document is opened and checked first, then a
 * PaddleReader is leased from a pool and each page is read in turn, with each failure mapped to a
 * LocalEngineError. The pool hands out idle readers first and creates new ones until
 * `options_.readers` exist; further callers wait on `reader_returned_` until a lease's destructor
 * gives one back. All readers share one models object, loaded lazily under `load_mutex_`, separate
 * from the pool's `mutex_`, so a slow load does not block readers being returned.
 */
#include "local_engine/local_engine.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#endif

#include "engine/paddle/paddle_files.h"
#include "engine/rgb_document.h"

namespace ulvexocr {
namespace {

// kStopped becomes kCancelled; kUndecodable, and any value not listed, falls through to the return
// after the switch.
LocalEngineError::Kind KindOf(ImageError::Kind kind) {
  switch (kind) {
    case ImageError::Kind::kNotAnImage:
      return LocalEngineError::Kind::kNotAnImage;
    case ImageError::Kind::kTooLarge:
      return LocalEngineError::Kind::kTooLarge;
    case ImageError::Kind::kPdfNotSupported:
      return LocalEngineError::Kind::kPdfNotSupported;
    case ImageError::Kind::kTimedOut:
      return LocalEngineError::Kind::kTimedOut;
    case ImageError::Kind::kStopped:
      return LocalEngineError::Kind::kCancelled;
    case ImageError::Kind::kUndecodable:
      break;
  }
  return LocalEngineError::Kind::kUndecodable;
}

LocalEngineError Failed(LocalEngineError::Kind kind, std::string message) {
  return {kind, std::move(message), std::nullopt};
}

LocalEngineError Cancelled() { return Failed(LocalEngineError::Kind::kCancelled, "cancelled"); }

// The folder of this program's file; empty when the system will not say.
std::filesystem::path ThisProgramFolder() {
#ifdef _WIN32
  // GetModuleFileNameW returns the buffer size when the path was cut short, so a length equal to
  // the size means retry larger: 260 becomes 520, and so on.
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);  // cut short: a longer path
  }
  return std::filesystem::path(path).parent_path();
#else
  std::error_code error;
  // On Linux the executable's path is the target of this symlink; any error yields an empty path.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : self.parent_path();
#endif
}

}  // namespace

// A reader taken from the engine's idle ones, given back when done.
class LocalEngine::ReaderLease {
 public:
  ReaderLease(LocalEngine& engine, std::unique_ptr<paddle::PaddleReader> reader)
      : engine_(engine), reader_(std::move(reader)) {}
  // Returning the reader here frees the pool slot on every exit from Recognize, early error
  // returns included.
  ~ReaderLease() { engine_.ReturnReader(std::move(reader_)); }
  ReaderLease(const ReaderLease&) = delete;
  ReaderLease& operator=(const ReaderLease&) = delete;
  paddle::PaddleReader& operator*() { return *reader_; }

 private:
  LocalEngine& engine_;
  std::unique_ptr<paddle::PaddleReader> reader_;
};

LocalEngine::LocalEngine(Options options) : options_(std::move(options)) {}

LocalEngine::~LocalEngine() = default;

std::expected<std::vector<RecognizedPage>, LocalEngineError> LocalEngine::Recognize(ByteView image,
                                                                                    std::stop_token cancel) {
  // The file is checked before the models load: a wrong file is told at
  // once, even where the engine could not run.
  auto document = OpenRgbDocument(image, DocumentLimits{options_.max_pixels, options_.max_pages});
  if (!document) return std::unexpected(Failed(KindOf(document.error().kind), document.error().message));
  // Taken only after the document opened, so a bad file neither waits for a reader nor loads the
  // models.
  auto reader = TakeReader(cancel);
  if (!reader) return std::unexpected(reader.error());
  ReaderLease lease(*this, std::move(*reader));

  std::atomic<bool> stop = false;
  // Declared after `stop`, so the callback is unregistered before the flag it writes is destroyed.
  const std::stop_callback on_cancel(cancel, [&stop] { stop = true; });
  std::vector<RecognizedPage> pages;
  for (std::size_t index = 0; index < (*document)->page_count(); ++index) {
    if (stop) return std::unexpected(Cancelled());
    auto page = (*document)->Page(index);
    if (!page) return std::unexpected(Failed(KindOf(page.error().kind), page.error().message));
    auto read = (*lease).Read(*page, options_.page_timeout, stop);
    if (!read) {
      switch (read.error()) {
        case RecognitionFailure::kStopped:
          return std::unexpected(Cancelled());
        case RecognitionFailure::kTimedOut:
          // Whole seconds, truncated: the 5-minute default gives "page 2 took longer than 300 s",
          // and 1500 ms would read "1 s".
          return std::unexpected(Failed(
              LocalEngineError::Kind::kTimedOut,
              "page " + std::to_string(index + 1) + " took longer than " +
                  std::to_string(
                      std::chrono::duration_cast<std::chrono::seconds>(options_.page_timeout).count()) +
                  " s"));
        case RecognitionFailure::kFailed:
          return std::unexpected(Failed(LocalEngineError::Kind::kFailed,
                                        "the engine failed on page " + std::to_string(index + 1)));
      }
    }
    pages.push_back(std::move(*read));
  }
  return pages;
}

std::expected<std::shared_ptr<const paddle::PaddleModels>, LocalEngineError> LocalEngine::Models() {
  std::lock_guard lock(load_mutex_);
  // A failed load leaves `models_` empty, so the next call tries again.
  if (models_) return models_;
  auto loaded = paddle::PaddleModels::Load(options_.files, options_.settings);
  if (!loaded) {
    LocalEngineError failure = Failed(LocalEngineError::Kind::kEngineUnavailable, loaded.error().message());
    failure.engine_failure = loaded.error();
    return std::unexpected(std::move(failure));
  }
  models_ = std::move(*loaded);
  return models_;
}

std::expected<std::unique_ptr<paddle::PaddleReader>, LocalEngineError> LocalEngine::TakeReader(
    const std::stop_token& cancel) {
  {
    std::unique_lock lock(mutex_);
    // Returns false only when a stop was requested while no reader was idle and none could be
    // created.
    if (!reader_returned_.wait(lock, cancel,
                               [this] { return !idle_.empty() || created_ < options_.readers; })) {
      return std::unexpected(Cancelled());
    }
    if (!idle_.empty()) {
      auto reader = std::move(idle_.back());
      idle_.pop_back();
      return reader;
    }
    // The models load below outside `mutex_`, so returns and other takers are not held up by a
    // slow load.
    ++created_;  // this caller makes one; the count keeps others from making more
  }
  auto models = Models();
  if (!models) {
    std::lock_guard lock(mutex_);
    // Gives the slot back and wakes one waiter, which may then try the load itself.
    --created_;
    reader_returned_.notify_one();
    return std::unexpected(models.error());
  }
  return std::make_unique<paddle::PaddleReader>(std::move(*models));
}

LocalEngine::Options LocalEngineBesideThisProgram(std::size_t readers) {
  LocalEngine::Options options;
#ifdef _WIN32
  options.files = paddle::WindowsPaddleFiles(ThisProgramFolder());
#else
  options.files = paddle::InstalledPaddleFiles(ThisProgramFolder());
#endif
  // Zero readers would leave TakeReader waiting until cancelled, since `created_ < 0` never holds.
  options.readers = std::max<std::size_t>(readers, 1);
  return options;
}

void LocalEngine::ReturnReader(std::unique_ptr<paddle::PaddleReader> reader) {
  {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(reader));
  }
  // Notified after the lock is released, so the woken waiter need not block on it.
  reader_returned_.notify_one();
}

}  // namespace ulvexocr
