/*
 * Hands out engines from a free list under one mutex: Acquire pops a pointer or waits for one, and
 * the returned Lease pushes it back through Release when destroyed, waking one waiter. Stop sets
 * the flag under the mutex and wakes all waiters, which then refuse.
 */
#include "service/engine_pool.h"

#include <utility>

namespace ulvexocr {

EnginePool::EnginePool(std::vector<std::unique_ptr<Engine>> engines, std::size_t max_waiting)
    : engines_(std::move(engines)), max_waiting_(max_waiting) {
  for (const auto& engine : engines_) free_.push_back(engine.get());
}

// The moved-from lease gets a null pool, so only one destructor returns the engine.
EnginePool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), engine_(std::exchange(other.engine_, nullptr)) {}

EnginePool::Lease::~Lease() {
  if (pool_ != nullptr) pool_->Release(engine_);
}

std::expected<EnginePool::Lease, EnginePool::Refusal> EnginePool::Acquire() {
  std::unique_lock lock(mutex_);
  if (stopping_) return std::unexpected(Refusal::kStopping);
  if (free_.empty()) {
    if (waiting_ >= max_waiting_) return std::unexpected(Refusal::kQueueFull);
    ++waiting_;
    freed_.wait(lock, [this] { return stopping_ || !free_.empty(); });
    --waiting_;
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
  freed_.notify_all();
}

}  // namespace ulvexocr
