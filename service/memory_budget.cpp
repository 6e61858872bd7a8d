/*
 * Counts bytes against a fixed capacity under one mutex. Reserve adds to in_use_ once the free
 * room covers the request, and returns a move-only Reservation. Its destructor, move assignment or
 * ShrinkTo gives bytes back through Release, which wakes every waiter. The stop-aware overload
 * repeats the plain Reserve in slices of at most 100 ms.
 */
#include "service/memory_budget.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

namespace ulvexocr {

// The moved-from reservation is left with a null budget and size 0, so its destructor releases
// nothing.
MemoryBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MemoryBudget::Reservation& MemoryBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    // Bytes this one holds are given back before the other's are taken over; the self-check keeps
    // a self-move from releasing them.
    if (budget_ != nullptr) budget_->Release(size_);
    budget_ = std::exchange(other.budget_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MemoryBudget::Reservation::~Reservation() {
  if (budget_ != nullptr) budget_->Release(size_);
}

void MemoryBudget::Reservation::ShrinkTo(std::size_t bytes) {
  // Does nothing on an empty reservation or a request to grow: holding 1000, ShrinkTo(600)
  // releases 400 and ShrinkTo(1200) does nothing.
  if (budget_ == nullptr || bytes >= size_) return;
  budget_->Release(size_ - bytes);
  size_ = bytes;
}

std::optional<MemoryBudget::Reservation> MemoryBudget::Reserve(std::size_t bytes,
                                                               std::chrono::milliseconds patience) {
  // Checked before locking because capacity_ never changes; a request for 0 bytes satisfies the
  // wait predicate at once.
  if (bytes > capacity_) return std::nullopt;
  std::unique_lock lock(mutex_);
  if (!released_.wait_for(lock, patience, [&] { return capacity_ - in_use_ >= bytes; })) return std::nullopt;
  in_use_ += bytes;
  return Reservation(this, bytes);
}

std::optional<MemoryBudget::Reservation> MemoryBudget::Reserve(std::size_t bytes,
                                                               std::chrono::milliseconds patience,
                                                               const std::atomic<bool>& stop) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    // With a patience of 250 ms, it waits 100, then 100, then the last 50, after which left ≤ 100
    // ms ends the loop.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto reserved =
        Reserve(bytes, std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(100)));
    if (reserved || bytes > capacity_ || stop || left <= std::chrono::milliseconds(100)) return reserved;
  }
}

std::size_t MemoryBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

void MemoryBudget::Release(std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    in_use_ -= bytes;
  }
  // Waiting requests need different amounts: each checks for itself.
  released_.notify_all();
}

std::size_t DefaultMemoryBudget() {
  constexpr std::size_t kDefault = std::size_t{1} << 30;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  // If sysconf cannot tell, the result is 1 GiB; a 2 GiB machine gets 512 MiB.
  if (pages <= 0 || page_size <= 0) return kDefault;
  return std::min(kDefault, static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size) / 4);
}

}  // namespace ulvexocr
