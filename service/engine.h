#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/image_preparation.h"

struct Pix;

namespace ulvexocr {

// Why a recognition has no result.
enum class RecognitionFailure { kTimedOut, kStopped, kFailed };

// A loaded recognition engine. Not thread-safe: one recognition at a time.
class Engine {
 public:
  virtual ~Engine() = default;

  // The text lines of `image` in reading order, each normalised by
  // NormalizeLine, empty ones left out. Gives up when `timeout` has passed
  // (kTimedOut) or once `stop` is set (kStopped); the engine stays usable.
  virtual std::expected<std::vector<std::string>, RecognitionFailure> Recognize(
      const Pix& image, std::chrono::milliseconds timeout, const std::atomic<bool>& stop) = 0;

  // The preparation steps this engine's images get before Recognize: by
  // default only those that every engine needs (upright, no alpha).
  virtual PreparationSteps preparation() const { return {}; }

  // Bytes that Recognize holds for `image` beyond the image itself at most,
  // so that they count against the memory budget before it starts: by
  // default none.
  virtual std::size_t WorkingBytes(const Pix& image) const {
    (void)image;
    return 0;
  }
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
