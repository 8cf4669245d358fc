// ManualClock: an Env whose clocks move only when the test moves them.

#ifndef DULM_PLATFORM_TESTING_MANUAL_CLOCK_H_
#define DULM_PLATFORM_TESTING_MANUAL_CLOCK_H_

#include <functional>

#include "absl/time/time.h"
#include "platform/env/env.h"
#include "platform/sync/mutex.h"

namespace dulm::testing {

// The wall clock (Now) starts at `start`, the monotonic clock at zero. Advance moves both, as
// time passing does; StepWall moves the wall clock alone, as setting the machine's clock does.
// A wait (AwaitFor) ends when the monotonic clock has been moved past its timeout, or when
// its condition holds; it looks at both every millisecond of real time. Every other call goes
// to `target`, which must outlive the clock. Thread-safe.
class ManualClock : public env::EnvWrapper {
 public:
  explicit ManualClock(absl::Time start, env::Env* target = env::Env::Default());

  absl::Time Now() override;
  absl::Duration MonotonicNow() override;
  bool AwaitFor(sync::CondVar& cv, const std::function<bool()>& done,
                absl::Duration timeout) override;

  // Moves both clocks `d` (not negative) ahead.
  void Advance(absl::Duration d);
  // Advance to the wall time `t` (not before Now()).
  void Set(absl::Time t);
  // Sets the wall clock `d` ahead (or back, for a negative d); the monotonic clock stays.
  void StepWall(absl::Duration d);

  // Where the latest wait would end on the wall clock: Now() when it began plus its timeout
  // (InfinitePast before the first). A test waits for this to know that a unit has begun the
  // wait it expects, then moves the clock.
  absl::Time LastDeadline();

 private:
  sync::Mutex mu_;
  absl::Time wall_ GUARDED_BY(mu_);
  absl::Duration monotonic_ GUARDED_BY(mu_) = absl::ZeroDuration();
  absl::Time last_deadline_ GUARDED_BY(mu_) = absl::InfinitePast();
};

}  // namespace dulm::testing

#endif  // DULM_PLATFORM_TESTING_MANUAL_CLOCK_H_
