// Points in time as the scheduler reads them, and the interface of every schedule.
#ifndef DULM_SCHED_SCHEDULE_H_
#define DULM_SCHED_SCHEDULE_H_

#include "absl/time/civil_time.h"
#include "absl/time/time.h"

namespace dulm::sched {

// An instant together with the zone its calendar fields are read in. Converting a point to
// another zone keeps the instant and changes only how it reads.
struct ZonedTime {
  absl::Time instant = absl::FromUnixSeconds(-62135596800);  // the zero time
  absl::TimeZone zone = absl::UTCTimeZone();

  // The zero time: January 1 of year 1, 00:00:00 UTC. A default ZonedTime is the zero time.
  static ZonedTime Zero() { return ZonedTime{}; }
  bool IsZero() const { return instant == Zero().instant; }

  absl::CivilSecond Civil() const { return absl::ToCivilSecond(instant, zone); }
  ZonedTime In(absl::TimeZone z) const { return ZonedTime{instant, z}; }
};

// Points are equal when their instants are, whatever zones they are read in.
inline bool operator==(const ZonedTime& a, const ZonedTime& b) { return a.instant == b.instant; }
inline bool operator<(const ZonedTime& a, const ZonedTime& b) { return a.instant < b.instant; }

// The part of t below its whole second (zero or positive).
absl::Duration SubSecond(absl::Time t);

// When is the next run, asked at a given point? Implementations: SpecSchedule (calendar),
// ConstantDelaySchedule (fixed interval), OnceDelaySchedule (one shot).
class Schedule {
 public:
  virtual ~Schedule() = default;
  // Never fails; the zero time means no next run. Not required to be thread-safe: the
  // scheduler calls it from one task at a time.
  virtual ZonedTime Next(ZonedTime t) = 0;
};

}  // namespace dulm::sched

#endif  // DULM_SCHED_SCHEDULE_H_
