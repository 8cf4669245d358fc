/*
 * Answers one delayed time and afterwards echoes its input, with Every supplying the truncation
 * and one-second floor for the delay.
 */
#include "sched/oncedelay.h"

#include "sched/everydelay.h"

namespace dulm::sched {

ZonedTime OnceDelaySchedule::Next(ZonedTime t) {
  if (done) return t;
  done = true;
  return ZonedTime{t.instant + Delay - SubSecond(t.instant), t.zone};
}

std::shared_ptr<OnceDelaySchedule> Once(absl::Duration d) {
  auto s = std::make_shared<OnceDelaySchedule>();
  s->Delay = Every(d).Delay;
  return s;
}

}  // namespace dulm::sched
