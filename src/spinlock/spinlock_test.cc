#include "spinlock/spinlock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace dulm::spinlock {
namespace {

// Many threads bump a plain counter under the lock: no increment is lost, and no two threads
// are ever inside at once.
TEST(SpinLockTest, ExcludesUnderContention) {
  auto lock = NewSpinLock();
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  long counter = 0;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; i++) {
        lock->Lock();
        if (inside.fetch_add(1) != 0) overlap = true;
        counter++;
        inside.fetch_sub(1);
        lock->Unlock();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(long{kThreads} * kRounds, counter);
  EXPECT_FALSE(overlap.load());
}

// The lock has no owner: a thread that never took it can free it for another. (A lock taken
// on one thread and freed on another is beyond what the lock check follows.)
TEST(SpinLockTest, UnlockByAnotherThreadFreesIt) {
  auto lock = NewSpinLock();
  std::thread([&]() NO_THREAD_SAFETY_ANALYSIS { lock->Lock(); }).join();
  std::thread([&]() NO_THREAD_SAFETY_ANALYSIS { lock->Unlock(); }).join();
  std::atomic<bool> taken{false};
  std::thread([&] {
    lock->Lock();
    taken = true;
    lock->Unlock();
  }).join();
  EXPECT_TRUE(taken.load());
}

// A condition variable waits on the spin lock: the waiter releases it while waiting (so the
// notifier can take it) and holds it again on waking.
TEST(SpinLockTest, WorksAsConditionVariableLock) {
  auto lock = NewSpinLock();
  std::condition_variable_any cond;
  bool ready = false;
  int seen = 0;
  std::thread waiter([&] {
    std::lock_guard<Locker> hold(*lock);
    while (!ready) cond.wait(*lock);
    seen = 42;
  });
  {
    std::lock_guard<Locker> hold(*lock);
    ready = true;
    cond.notify_all();
  }
  waiter.join();
  std::lock_guard<Locker> hold(*lock);
  EXPECT_EQ(42, seen);
}

}  // namespace
}  // namespace dulm::spinlock
