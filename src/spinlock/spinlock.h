// A lock made of one atomic word, for critical sections of a few instructions.
//
// A waiter does not sleep: it retries a compare-and-swap and yields the processor between
// attempts (1, 2, 4, 8, then 16 yields at most). The lock is not re-entrant and has no owner:
// Unlock frees it whoever calls it.
#ifndef DULM_SPINLOCK_SPINLOCK_H_
#define DULM_SPINLOCK_SPINLOCK_H_

#include <memory>

namespace dulm::spinlock {

// A general lock. lock() and unlock() make it BasicLockable, so that
// std::condition_variable_any and std::lock_guard can wait on and hold it.
class Locker {
 public:
  virtual ~Locker() = default;
  virtual void Lock() = 0;
  virtual void Unlock() = 0;

  void lock() { Lock(); }
  void unlock() { Unlock(); }
};

// Gives a new spin lock, free. Thread-safe.
std::unique_ptr<Locker> NewSpinLock();

}  // namespace dulm::spinlock

#endif  // DULM_SPINLOCK_SPINLOCK_H_
