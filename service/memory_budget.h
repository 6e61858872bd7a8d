#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

namespace ulvexocr {

// The bytes of request data in flight (uploads being decoded, images waiting
// for an engine, decoded pixels), shared by the request threads, so that
// many large requests at once are refused instead of ending the service in
// the out-of-memory killer.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t capacity) : capacity_(capacity) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Bytes held from the budget until destroyed.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation();

    std::size_t size() const { return size_; }
    // Gives back everything beyond `bytes`.
    void ShrinkTo(std::size_t bytes);

   private:
    friend class MemoryBudget;
    Reservation(MemoryBudget* budget, std::size_t size) : budget_(budget), size_(size) {}
    MemoryBudget* budget_ = nullptr;
    std::size_t size_ = 0;
  };

  // `bytes` from the budget, waiting up to `patience` for other requests to
  // give some back; nullopt when they are not free by then, at once when
  // `bytes` is more than the whole budget.
  std::optional<Reservation> Reserve(std::size_t bytes, std::chrono::milliseconds patience);

  // The same, and also nullopt soon after `stop` is set (checked every
  // 100 ms), for waits as long as a recognition.
  std::optional<Reservation> Reserve(std::size_t bytes, std::chrono::milliseconds patience,
                                     const std::atomic<bool>& stop);

  std::size_t capacity() const { return capacity_; }
  std::size_t in_use() const;

 private:
  void Release(std::size_t bytes);

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::size_t in_use_ = 0;  // guarded by mutex_
};

// 1 GiB, or a quarter of the machine's memory where that is less.
std::size_t DefaultMemoryBudget();

}  // namespace ulvexocr
