#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "encoding/bytes.h"

struct Pix;
namespace tesseract {
class TessBaseAPI;
}

namespace ulvexocr {

// Tesseract's tessdata folder: TESSDATA_PREFIX when set, else Debian's.
std::string DefaultTessdataDir();

// Checks that every language of `languages` ("chi_sim+eng") has its
// .traineddata file in `tessdata_dir`. The message names the first missing
// language and the Debian package that brings it.
std::expected<void, std::string> CheckLanguagesInstalled(const std::string& tessdata_dir,
                                                         const std::string& languages);

// Owner of a Leptonica image.
struct PixDeleter {
  void operator()(Pix* pix) const;
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

// Why image bytes give no image.
struct ImageError {
  enum class Kind { kNotAnImage, kTooLarge, kUndecodable };
  Kind kind;
  std::string message;
};

// Reads the image size from the header of `bytes` and refuses images of more
// than `max_pixels` pixels before anything is decoded.
std::expected<void, ImageError> CheckImageHeader(ByteView bytes, std::uint64_t max_pixels);

// Decodes `bytes` by their content (whatever formats Leptonica reads).
std::expected<PixPtr, ImageError> DecodeImage(ByteView bytes);

struct EngineConfig {
  std::string tessdata_dir;
  std::string languages = "chi_sim+eng";
  int page_segmentation_mode = 3;  // automatic, as the tesseract command
};

// Why a recognition has no result.
enum class RecognitionFailure { kTimedOut, kStopped, kFailed };

// One loaded Tesseract engine. Not thread-safe: one recognition at a time.
class Engine {
 public:
  // Loads the languages once; fails with Tesseract's reason in words.
  static std::expected<std::unique_ptr<Engine>, std::string> Load(const EngineConfig& config);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The text lines of `image` in reading order, each normalised by
  // NormalizeLine, empty ones left out. Gives up when `timeout` has passed
  // (kTimedOut) or once `stop` is set (kStopped); the engine stays usable.
  std::expected<std::vector<std::string>, RecognitionFailure> Recognize(const Pix& image,
                                                                        std::chrono::milliseconds timeout,
                                                                        const std::atomic<bool>& stop);

 private:
  Engine();
  struct ApiDeleter {
    void operator()(tesseract::TessBaseAPI* api) const;
  };
  std::unique_ptr<tesseract::TessBaseAPI, ApiDeleter> api_;
};

// A fixed set of engines shared by the request threads. At most one request
// uses an engine at a time; up to `max_waiting` further requests wait for one.
class EnginePool {
 public:
  EnginePool(std::vector<std::unique_ptr<Engine>> engines, std::size_t max_waiting);
  EnginePool(const EnginePool&) = delete;
  EnginePool& operator=(const EnginePool&) = delete;

  // Exclusive use of one engine until destroyed.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease();
    Engine& operator*() const { return *engine_; }
    Engine* operator->() const { return engine_; }

   private:
    friend class EnginePool;
    Lease(EnginePool* pool, Engine* engine) : pool_(pool), engine_(engine) {}
    EnginePool* pool_;
    Engine* engine_;
  };

  enum class Refusal { kQueueFull, kStopping };

  // Takes a free engine, waiting for one while fewer than `max_waiting`
  // others wait; refuses at once when the queue is full or the pool stops.
  std::expected<Lease, Refusal> Acquire();

  // Refuses every waiting and later request and sets stop_flag(), which
  // running recognitions watch.
  void Stop();
  const std::atomic<bool>& stop_flag() const { return stopping_; }
  std::size_t size() const { return engines_.size(); }

 private:
  void Release(Engine* engine);

  std::vector<std::unique_ptr<Engine>> engines_;
  const std::size_t max_waiting_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<Engine*> free_;  // guarded by mutex_
  std::size_t waiting_ = 0;    // guarded by mutex_
  std::atomic<bool> stopping_{false};
};

}  // namespace ulvexocr
