// The calendar schedule: six fields of allowed values, read in one time zone.
#ifndef DULM_SCHED_SPEC_H_
#define DULM_SCHED_SPEC_H_

#include <cstdint>

#include "absl/time/time.h"
#include "sched/schedule.h"

namespace dulm::sched {

// Marks a field written as a wildcard with step 1, or filled whole by a descriptor. Only the
// day rule (dayMatches) reads it.
inline constexpr uint64_t WildcardBit = uint64_t{1} << 63;

// Bit n of a field is set when value n matches: seconds and minutes 0-59, hours 0-23, days of
// the month 1-31, months 1-12, days of the week 0 (Sunday) to 6.
struct SpecSchedule : Schedule {
  uint64_t Second = 0, Minute = 0, Hour = 0, Dom = 0, Month = 0, Dow = 0;
  absl::TimeZone Location = absl::LocalTimeZone();
  // Whether Location stands for the process's local zone (a text without a zone prefix, or
  // "TZ=Local"). Decided when the schedule is made, never by comparing zones: a zone that a
  // prefix names is not the local one even where it reads the same (TZ=UTC and "TZ=UTC ...").
  bool LocationIsLocal = true;

  // The first matching whole second strictly after t, read in t's zone; the zero time when
  // none lies within five years. For the local zone the search reads the calendar in t's own
  // zone, otherwise in Location. Thread-safe.
  ZonedTime Next(ZonedTime t) override;
};

// Whether t's day (read in t's zone) is a run day: with a wildcard in the day-of-month or the
// day-of-week field both must match, otherwise either one suffices.
bool dayMatches(const SpecSchedule& s, ZonedTime t);

}  // namespace dulm::sched

#endif  // DULM_SCHED_SPEC_H_
