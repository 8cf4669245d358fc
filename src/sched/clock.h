// The scheduler's clock: the current time, and waiting for a deadline on that clock.
#ifndef DULM_SCHED_CLOCK_H_
#define DULM_SCHED_CLOCK_H_

#include <functional>
#include <memory>

#include "absl/time/time.h"
#include "platform/sync/mutex.h"

namespace dulm::sched {

class Clock {
 public:
  virtual ~Clock() = default;
  // Thread-safe.
  virtual absl::Time Now() = 0;
  // REQUIRES: cv's mutex is held, guards what cond reads, and cv is signalled when that
  // changes. Waits until cond holds or this clock reads deadline or later; returns whether
  // cond holds. The mutex is held again on return.
  virtual bool AwaitUntil(sync::CondVar& cv, const std::function<bool()>& cond,
                          absl::Time deadline) = 0;
};

// The system clock. One shared instance.
std::shared_ptr<Clock> RealClock();

}  // namespace dulm::sched

#endif  // DULM_SCHED_CLOCK_H_
