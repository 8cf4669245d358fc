// The one-shot schedule ("@once 10s").
#ifndef DULM_SCHED_ONCEDELAY_H_
#define DULM_SCHED_ONCEDELAY_H_

#include <memory>

#include "absl/time/time.h"
#include "sched/schedule.h"

namespace dulm::sched {

struct OnceDelaySchedule : Schedule {
  absl::Duration Delay;  // whole seconds, at least one second when made by Once
  bool done = false;

  // The first call spends the shot and answers Delay after the start of t's second; every
  // later call answers t itself. Not thread-safe: it changes done.
  ZonedTime Next(ZonedTime t) override;
};

// A new armed OnceDelaySchedule; d is treated as Every treats it.
std::shared_ptr<OnceDelaySchedule> Once(absl::Duration d);

}  // namespace dulm::sched

#endif  // DULM_SCHED_ONCEDELAY_H_
