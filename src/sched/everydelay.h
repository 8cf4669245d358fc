// The fixed-interval schedule ("@every 5s").
#ifndef DULM_SCHED_EVERYDELAY_H_
#define DULM_SCHED_EVERYDELAY_H_

#include "absl/time/time.h"
#include "sched/schedule.h"

namespace dulm::sched {

struct ConstantDelaySchedule : Schedule {
  absl::Duration Delay;  // whole seconds, at least one second when made by Every

  // Delay after the start of t's second, in t's zone. Thread-safe.
  ZonedTime Next(ZonedTime t) override;
};

// A ConstantDelaySchedule of d cut down to whole seconds; anything below one second becomes
// one second.
ConstantDelaySchedule Every(absl::Duration d);

}  // namespace dulm::sched

#endif  // DULM_SCHED_EVERYDELAY_H_
