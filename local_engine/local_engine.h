#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "encoding/bytes.h"
#include "engine/paddle/paddle_models.h"
#include "engine/paddle/paddle_reader.h"
#include "engine/recognized_page.h"

namespace ulvexocr {

// Why the engine on this machine gave no result.
struct LocalEngineError {
  enum class Kind {
    kEngineUnavailable,  // the runtime or a model could not be loaded
    kNotAnImage,         // the bytes are no image this system decodes
    kTooLarge,           // too many pages, or a page with too many pixels
    kPdfNotSupported,    // a PDF, which only the service renders
    kUndecodable,        // a damaged image
    kTimedOut,           // a page took longer than the time limit
    kFailed,             // the engine failed on a page
    kCancelled,
  };
  Kind kind;
  // For a person, in English: what was wrong.
  std::string message;
  // For kEngineUnavailable: the file at fault and its kind, for a message in
  // the user's words.
  std::optional<paddle::OnnxFailure> engine_failure;
};

// The PP-OCR engine in this process, for a program that has no service to
// turn to: each image decoded by this system's decoder and read page by
// page. The models load once, on the first recognition, and stay; up to
// `readers` recognitions run at once (more wait their turn), sharing the
// models and the runtime's threads. Thread-safe.
class LocalEngine {
 public:
  struct Options {
    paddle::PaddleFiles files;
    paddle::PaddleSettings settings;
    std::size_t readers = 1;
    std::uint64_t max_pixels = 50'000'000;  // per page
    std::size_t max_pages = 100;
    std::chrono::milliseconds page_timeout{std::chrono::minutes(5)};
  };

  explicit LocalEngine(Options options);
  ~LocalEngine();
  LocalEngine(const LocalEngine&) = delete;
  LocalEngine& operator=(const LocalEngine&) = delete;

  // The pages of `image` with their lines. A stop requested on `cancel`
  // ends the wait for a reader, and the reading between pages and between
  // the engine's stages, with kCancelled.
  std::expected<std::vector<RecognizedPage>, LocalEngineError> Recognize(ByteView image,
                                                                         std::stop_token cancel = {});

 private:
  class ReaderLease;
  // The models, loaded on first use; a failure is not kept, so that a file
  // put back in place is found by the next recognition.
  std::expected<std::shared_ptr<const paddle::PaddleModels>, LocalEngineError> Models();
  std::expected<std::unique_ptr<paddle::PaddleReader>, LocalEngineError> TakeReader(
      const std::stop_token& cancel);
  void ReturnReader(std::unique_ptr<paddle::PaddleReader> reader);

  const Options options_;
  std::mutex load_mutex_;                               // held while the models load
  std::shared_ptr<const paddle::PaddleModels> models_;  // guarded by load_mutex_
  std::mutex mutex_;
  std::condition_variable_any reader_returned_;
  std::vector<std::unique_ptr<paddle::PaddleReader>> idle_;  // guarded by mutex_
  std::size_t created_ = 0;                                  // guarded by mutex_
};

// The engine's options for this program's installation: the models and the
// runtime where the package puts them beside this program (on Windows, the
// runtime beside it and the models in models/), `readers` recognitions at
// once.
LocalEngine::Options LocalEngineBesideThisProgram(std::size_t readers);

}  // namespace ulvexocr
