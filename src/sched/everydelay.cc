/*
 * Counts a fixed delay from the start of the given second, so 12:00:00.7 with a 5s delay gives
 * 12:00:05.
 */
#include "sched/everydelay.h"

namespace dulm::sched {

ZonedTime ConstantDelaySchedule::Next(ZonedTime t) {
  return ZonedTime{t.instant + Delay - SubSecond(t.instant), t.zone};
}

ConstantDelaySchedule Every(absl::Duration d) {
  if (d < absl::Seconds(1)) d = absl::Seconds(1);
  ConstantDelaySchedule s;
  s.Delay = absl::Trunc(d, absl::Seconds(1));
  return s;
}

}  // namespace dulm::sched
