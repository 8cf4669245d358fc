// Mutex, MutexLock and CondVar: the one lock type of the code.
//
// Thin wrappers over std::mutex and std::condition_variable, so ThreadSanitizer sees the
// standard primitives, annotated so that clang's -Wthread-safety checks every GUARDED_BY.
//
//   Mutex mu_;
//   int n_ GUARDED_BY(mu_) = 0;
//   CondVar changed_{&mu_};
//   ...
//   MutexLock lock(&mu_);
//   while (n_ != 0) changed_.Wait();

#ifndef DULM_PLATFORM_SYNC_MUTEX_H_
#define DULM_PLATFORM_SYNC_MUTEX_H_

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "absl/time/time.h"
#include "platform/sync/thread_annotations.h"

namespace dulm::sync {

class LOCKABLE Mutex {
 public:
  constexpr Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  void Unlock() UNLOCK_FUNCTION() { mu_.unlock(); }
  // Takes the lock only if nobody holds it; true when it did.
  bool TryLock() EXCLUSIVE_TRYLOCK_FUNCTION(true) { return mu_.try_lock(); }
  // Tells the analysis that the caller holds the lock; checks nothing at run time.
  void AssertHeld() ASSERT_EXCLUSIVE_LOCK() {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for the lifetime of the scope.
class SCOPED_LOCKABLE MutexLock {
 public:
  explicit MutexLock(Mutex* mu) EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() UNLOCK_FUNCTION() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

// A condition variable bound to one Mutex. Wakeups may be spurious: wait in a loop on the
// condition.
class CondVar {
 public:
  explicit CondVar(Mutex* mu) : mu_(mu) {}
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // REQUIRES: mu is held. Releases it while waiting; holds it again on return. (Not
  // annotated: the analysis cannot see that mu is the caller's mutex.)
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_->mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // REQUIRES: mu is held. As Wait, but returns false once `timeout` has passed, measured on the
  // monotonic clock (std::chrono::steady_clock): setting the wall clock neither stretches nor
  // cuts the wait.
  bool WaitFor(absl::Duration timeout) {
    // A century stands for longer waits, whose deadline would overflow the clock's range.
    timeout = std::min(timeout, absl::Hours(24 * 365 * 100));
    std::unique_lock<std::mutex> lock(mu_->mu_, std::adopt_lock);
    bool woken = cv_.wait_for(lock, absl::ToChronoNanoseconds(timeout)) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  Mutex* const mu_;
  std::condition_variable cv_;
};

}  // namespace dulm::sync

#endif  // DULM_PLATFORM_SYNC_MUTEX_H_
