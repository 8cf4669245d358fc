// Semaphore: a count of free slots that threads take and give back.
//
// Used instead of std::counting_semaphore, whose implementation in the installed libstdc++
// can lose a wake-up: a waiter that reads a free count, loses the race for it, and goes to
// sleep on that stale count is woken only when the count next goes from 0 to 1, which may
// never happen again while every slot is free.
//
//   sync::Semaphore slots(20);
//   slots.Acquire();
//   ...
//   slots.Release();
//
// Taking a free slot is one compare-and-swap; only a thread that finds none takes the lock,
// and a release takes it only while someone waits.

#ifndef DULM_PLATFORM_SYNC_SEMAPHORE_H_
#define DULM_PLATFORM_SYNC_SEMAPHORE_H_

#include <atomic>

#include "platform/sync/mutex.h"

namespace dulm::sync {

class Semaphore {
 public:
  explicit Semaphore(int count) : free_(count) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes a slot, waiting until one is free.
  void Acquire() {
    if (TryAcquire()) return;
    MutexLock lock(&mu_);
    // A releaser adds to free_ before it reads waiters_, and this thread counts itself in
    // waiters_ before it reads free_ again (both sequentially consistent): either it sees the
    // slot, or the releaser sees it waiting and signals once it can take mu_, which is after
    // this thread has gone to sleep on the condition.
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    while (!TryAcquire()) freed_.Wait();
    waiters_.fetch_sub(1, std::memory_order_relaxed);
  }

  // Takes a slot if one is free now; true when it did.
  bool TryAcquire() {
    int n = free_.load(std::memory_order_seq_cst);
    while (n > 0) {
      if (free_.compare_exchange_weak(n, n - 1, std::memory_order_seq_cst)) return true;
    }
    return false;
  }

  // Gives a slot back.
  void Release() {
    free_.fetch_add(1, std::memory_order_seq_cst);
    if (waiters_.load(std::memory_order_seq_cst) == 0) return;
    { MutexLock lock(&mu_); }  // a waiter that missed the slot is asleep once this returns
    freed_.Signal();
  }

 private:
  std::atomic<int> free_;
  std::atomic<int> waiters_{0};
  Mutex mu_;
  CondVar freed_{&mu_};
};

}  // namespace dulm::sync

#endif  // DULM_PLATFORM_SYNC_SEMAPHORE_H_
