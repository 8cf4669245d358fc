/*
 * Keeps a wall and a monotonic time under one mutex and changes them only on request. A wait fixes
 * its monotonic deadline on entry, then polls until its condition holds or another thread has
 * advanced the clock that far.
 */
#include "platform/testing/manual_clock.h"

namespace dulm::testing {

ManualClock::ManualClock(absl::Time start, env::Env* target) : EnvWrapper(target), wall_(start) {}

absl::Time ManualClock::Now() {
  sync::MutexLock lock(&mu_);
  return wall_;
}

absl::Duration ManualClock::MonotonicNow() {
  sync::MutexLock lock(&mu_);
  return monotonic_;
}

bool ManualClock::AwaitFor(sync::CondVar& cv, const std::function<bool()>& done,
                           absl::Duration timeout) {
  absl::Duration deadline;
  {
    sync::MutexLock lock(&mu_);
    deadline = monotonic_ + timeout;
    last_deadline_ = wall_ + timeout;
  }
  // mu_ is released by now, so Advance can take it during the wait. The condition is tested before
  // the deadline, so one that already holds wins even with a zero timeout.
  while (!done()) {
    if (MonotonicNow() >= deadline) return false;
    (void)cv.WaitFor(absl::Milliseconds(1));
  }
  return true;
}

void ManualClock::Advance(absl::Duration d) {
  sync::MutexLock lock(&mu_);
  wall_ += d;
  monotonic_ += d;
}

void ManualClock::Set(absl::Time t) { Advance(t - Now()); }

void ManualClock::StepWall(absl::Duration d) {
  sync::MutexLock lock(&mu_);
  wall_ += d;
}

absl::Time ManualClock::LastDeadline() {
  sync::MutexLock lock(&mu_);
  return last_deadline_;
}

}  // namespace dulm::testing
