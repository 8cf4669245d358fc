#include "platform/sync/semaphore.h"

#include <atomic>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"

namespace dulm::sync {
namespace {

// Rounds of more threads than slots taking and giving back slots with short holds, the
// pattern in which a lost wake-up shows: one thread left asleep while every slot is free, so
// that its round never ends. Each round must end within the bound; holders never exceed the
// slots.
TEST(SemaphoreTest, ContendedSlotsAreNeverLostAndNeverOverGiven) {
  struct Case {
    int slots, threads, rounds, takes;
  };
  for (const Case& c : {Case{1, 3, 300, 200}, Case{4, 9, 200, 200}, Case{20, 21, 100, 300}}) {
    SCOPED_TRACE(testing::Message() << c.slots << " slots, " << c.threads << " threads");
    for (int round = 0; round < c.rounds; ++round) {
      Semaphore slots(c.slots);
      std::atomic<int> holders{0}, most{0}, done{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < c.threads; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < c.takes; ++i) {
            slots.Acquire();
            const int now = holders.fetch_add(1) + 1;
            for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
            }
            if ((i + t) % 7 == 0) std::this_thread::yield();
            holders.fetch_sub(1);
            slots.Release();
          }
          done.fetch_add(1);
        });
      }
      const absl::Time deadline = absl::Now() + absl::Seconds(20);
      while (done.load() < c.threads && absl::Now() < deadline) absl::SleepFor(absl::Microseconds(200));
      const bool ended = done.load() == c.threads;
      // Let a thread that was left asleep finish, so that the test fails rather than hangs.
      for (int t = 0; !ended && t < c.threads; ++t) slots.Release();
      for (std::thread& t : threads) t.join();
      ASSERT_TRUE(ended) << "round " << round << " never ended: a thread slept on a free slot";
      ASSERT_LE(most.load(), c.slots);
    }
  }
}

TEST(SemaphoreTest, TryAcquireTakesOnlyFreeSlots) {
  Semaphore slots(2);
  EXPECT_TRUE(slots.TryAcquire());
  EXPECT_TRUE(slots.TryAcquire());
  EXPECT_FALSE(slots.TryAcquire());
  slots.Release();
  EXPECT_TRUE(slots.TryAcquire());
}

}  // namespace
}  // namespace dulm::sync
