// The scheduler's clock: the current time, and waiting for a deadline on that clock.
#ifndef DULM_SCHED_CLOCK_H_
#define DULM_SCHED_CLOCK_H_

#include <memory>

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

namespace dulm::sched {

class Clock {
 public:
  virtual ~Clock() = default;
  // Thread-safe.
  virtual absl::Time Now() = 0;
  // REQUIRES: mu is held. Releases mu while it waits until cond holds or this clock reads
  // deadline or later; holds mu again on return. Returns whether cond holds.
  virtual bool AwaitUntil(absl::Mutex& mu, const absl::Condition& cond, absl::Time deadline) = 0;
};

// The system clock. One shared instance.
std::shared_ptr<Clock> RealClock();

}  // namespace dulm::sched

#endif  // DULM_SCHED_CLOCK_H_
