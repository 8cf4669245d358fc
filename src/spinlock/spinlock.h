// A lock made of one atomic word, for critical sections of a few instructions.
//
// A waiter does not sleep: it retries a compare-and-swap and yields the processor between
// attempts (1, 2, 4, 8, then 16 yields at most). The lock is not re-entrant and has no owner:
// Unlock frees it whoever calls it.
#ifndef DULM_SPINLOCK_SPINLOCK_H_
#define DULM_SPINLOCK_SPINLOCK_H_

#include <memory>

#include "platform/sync/thread_annotations.h"

namespace dulm::spinlock {

// A general lock. lock() and unlock() make it BasicLockable, so that
// std::condition_variable_any can wait on it. Annotated like sync::Mutex, so that fields marked
// GUARDED_BY (or PT_GUARDED_BY) a Locker are checked by clang's -Wthread-safety; hold it with
// LockerHold, which the check follows (std::lock_guard it does not).
class LOCKABLE Locker {
 public:
  virtual ~Locker() = default;
  virtual void Lock() EXCLUSIVE_LOCK_FUNCTION() = 0;
  virtual void Unlock() UNLOCK_FUNCTION() = 0;

  void lock() EXCLUSIVE_LOCK_FUNCTION() { Lock(); }
  void unlock() UNLOCK_FUNCTION() { Unlock(); }
};

// Holds a Locker for the lifetime of the scope.
class SCOPED_LOCKABLE LockerHold {
 public:
  explicit LockerHold(Locker* lock) EXCLUSIVE_LOCK_FUNCTION(lock) : lock_(lock) { lock_->Lock(); }
  ~LockerHold() UNLOCK_FUNCTION() { lock_->Unlock(); }
  LockerHold(const LockerHold&) = delete;
  LockerHold& operator=(const LockerHold&) = delete;

 private:
  Locker* const lock_;
};

// Gives a new spin lock, free. Thread-safe.
std::unique_ptr<Locker> NewSpinLock();

}  // namespace dulm::spinlock

#endif  // DULM_SPINLOCK_SPINLOCK_H_
