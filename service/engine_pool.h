#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/engine.h"

namespace ulvexocr {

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
