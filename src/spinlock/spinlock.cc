/*
 * Takes the lock by swapping 0 for 1 and frees it by storing 0; the acquire and release orders
 * show one holder's writes to the next.
 */
#include "spinlock/spinlock.h"

#include <atomic>
#include <cstdint>
#include <thread>

namespace dulm::spinlock {
namespace {

// The most yields between two attempts to take the lock.
constexpr int kMaxBackoff = 16;

class spinLock final : public Locker {
 public:
  void Lock() override {
    int backoff = 1;
    for (;;) {
      // Set anew for each attempt, because a failed exchange overwrites it with the value found.
      uint32_t expected = 0;
      if (word_.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
        return;
      }
      for (int i = 0; i < backoff; i++) std::this_thread::yield();
      if (backoff < kMaxBackoff) backoff <<= 1;
    }
  }

  void Unlock() override { word_.store(0, std::memory_order_release); }

 private:
  std::atomic<uint32_t> word_{0};  // 0 free, 1 held
};

}  // namespace

std::unique_ptr<Locker> NewSpinLock() { return std::make_unique<spinLock>(); }

}  // namespace dulm::spinlock
