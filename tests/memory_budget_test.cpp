#include "service/memory_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace ulvexocr {
namespace {

using namespace std::chrono_literals;

TEST(MemoryBudgetTest, ReservesWhatIsFreeAndGivesItBack) {
  MemoryBudget budget(100);
  auto first = budget.Reserve(60, 0ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(budget.in_use(), 60u);
  EXPECT_FALSE(budget.Reserve(50, 0ms)) << "only 40 bytes are free";
  first->ShrinkTo(20);
  EXPECT_EQ(budget.in_use(), 20u);
  EXPECT_TRUE(budget.Reserve(80, 0ms));
  EXPECT_EQ(budget.in_use(), 20u) << "a reservation gives its bytes back when destroyed";
  first.reset();
  EXPECT_EQ(budget.in_use(), 0u);
}

// The long wait of a page for room: it gets the room once another request
// gives it back, but never when the bytes exceed the whole budget, and
// not past a stop.
TEST(MemoryBudgetTest, ALongWaitEndsWithTheRoomOrTheStop) {
  MemoryBudget budget(100);
  std::atomic<bool> stop{false};
  // At once, also while others hold room that could never make it fit: a
  // wait would end only at the 60 s.
  {
    const auto held = budget.Reserve(50, 0ms);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(budget.Reserve(101, 60s, stop)) << "more than the whole budget is refused";
    EXPECT_FALSE(budget.Reserve(101, 60s)) << "more than the whole budget is refused";
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "refused at once";
  }

  std::optional<MemoryBudget::Reservation> held = budget.Reserve(70, 0ms);
  ASSERT_TRUE(held);
  std::thread releaser([&] {
    std::this_thread::sleep_for(300ms);
    held.reset();
  });
  auto waited = budget.Reserve(70, 60s, stop);
  releaser.join();
  ASSERT_TRUE(waited) << "the room given back during the wait is taken";
  EXPECT_EQ(budget.in_use(), 70u);

  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop = true;
  });
  const auto before = std::chrono::steady_clock::now();
  const auto refused = budget.Reserve(70, 60s, stop);
  stopper.join();
  EXPECT_FALSE(refused) << "the room never came";
  // Far below the 60 s it would otherwise wait.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s) << "the stop did not end the wait";
  EXPECT_EQ(budget.in_use(), 70u);

  const std::atomic<bool> running{false};
  EXPECT_FALSE(budget.Reserve(70, 200ms, running)) << "an expired wait is refused";
}

}  // namespace
}  // namespace ulvexocr
