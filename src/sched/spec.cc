#include "sched/spec.h"

#include <cstdint>

#include "absl/time/civil_time.h"

namespace dulm::sched {

absl::Duration SubSecond(absl::Time t) {
  return t - absl::FromUnixSeconds(absl::ToUnixSeconds(t));  // ToUnixSeconds rounds down
}

namespace {

bool has(uint64_t field, int64_t value) { return (field >> value) & 1; }

int weekdayNumber(absl::CivilSecond cs) {  // 0 Sunday .. 6 Saturday
  switch (absl::GetWeekday(absl::CivilDay(cs))) {
    case absl::Weekday::sunday: return 0;
    case absl::Weekday::monday: return 1;
    case absl::Weekday::tuesday: return 2;
    case absl::Weekday::wednesday: return 3;
    case absl::Weekday::thursday: return 4;
    case absl::Weekday::friday: return 5;
    case absl::Weekday::saturday: return 6;
  }
  return 0;
}

// Cuts t down to a whole multiple of unit on the absolute time line.
absl::Time truncate(absl::Time t, int64_t unit_seconds) {
  int64_t s = absl::ToUnixSeconds(t);
  int64_t r = s % unit_seconds;
  if (r < 0) r += unit_seconds;
  return absl::FromUnixSeconds(s - r);
}

}  // namespace

bool dayMatches(const SpecSchedule& s, ZonedTime t) {
  absl::CivilSecond cs = t.Civil();
  bool dom = has(s.Dom, cs.day());
  bool dow = has(s.Dow, weekdayNumber(cs));
  if ((s.Dom & WildcardBit) || (s.Dow & WildcardBit)) return dom && dow;
  return dom || dow;
}

ZonedTime SpecSchedule::Next(ZonedTime t) {
  const absl::TimeZone result_zone = t.zone;
  const absl::TimeZone zone = LocationIsLocal ? t.zone : Location;
  t.zone = zone;

  // Calendar steps keep the wall clock and let the zone settle the instant, as a civil
  // date-time with an overflowing field normalises into the next unit.
  auto at_civil = [&](absl::CivilSecond cs) { return ZonedTime{absl::FromCivil(cs, zone), zone}; };

  // A field without values never matches; the search below would reach the same answer
  // only after stepping through five years of minutes.
  for (uint64_t field : {Second, Minute, Hour, Month}) {
    if ((field & ~WildcardBit) == 0) return ZonedTime::Zero();
  }

  t.instant += absl::Seconds(1) - SubSecond(t.instant);
  bool added = false;  // set once a loop has cleared the units below its own
  const int64_t year_limit = t.Civil().year() + 5;

wrap:
  if (t.Civil().year() > year_limit) return ZonedTime::Zero();

  while (!has(Month, t.Civil().month())) {
    absl::CivilSecond cs = t.Civil();
    if (!added) {
      added = true;
      t = at_civil(absl::CivilSecond(cs.year(), cs.month(), 1, 0, 0, 0));
      cs = t.Civil();
    }
    t = at_civil(absl::CivilSecond(cs.year(), cs.month() + 1, cs.day(), cs.hour(), cs.minute(),
                                   cs.second()));
    if (t.Civil().month() == 1) goto wrap;
  }

  while (!dayMatches(*this, t)) {
    absl::CivilSecond cs = t.Civil();
    if (!added) {
      added = true;
      t = at_civil(absl::CivilSecond(cs.year(), cs.month(), cs.day(), 0, 0, 0));
      cs = t.Civil();
    }
    const absl::CivilSecond aim(cs.year(), cs.month(), cs.day() + 1, cs.hour(), cs.minute(),
                                cs.second());
    t = at_civil(aim);
    // A clock change at midnight shows as an hour other than 0: step onto the midnight in
    // elapsed hours, but never off the day aimed at. (The zone library reads a skipped
    // midnight as the first instant after the gap, which is already the start of that day.)
    const int hour = t.Civil().hour();
    if (hour != 0) {
      ZonedTime corrected = t;
      corrected.instant += hour > 12 ? absl::Hours(24 - hour) : absl::Hours(-hour);
      if (absl::CivilDay(corrected.Civil()) == absl::CivilDay(aim)) t = corrected;
    }
    if (t.Civil().day() == 1) goto wrap;
  }

  while (!has(Hour, t.Civil().hour())) {
    if (!added) {
      added = true;
      absl::CivilSecond cs = t.Civil();
      t = at_civil(absl::CivilSecond(cs.year(), cs.month(), cs.day(), cs.hour(), 0, 0));
    }
    const int aim = (t.Civil().hour() + 1) % 24;
    t.instant += absl::Hours(1);  // elapsed, so a clock change shows in the reading
    // A clock change by part of an hour (Lord Howe's 30 minutes) shows as a minute other than
    // 0: step onto the whole hour in elapsed minutes, but never off the hour aimed at. Left
    // off the hour, the minute loop would wrap into the next hour and the search lose the day.
    const int minute = t.Civil().minute();
    if (minute != 0) {
      ZonedTime corrected = t;
      corrected.instant += minute > 30 ? absl::Minutes(60 - minute) : absl::Minutes(-minute);
      if (corrected.Civil().hour() == aim) t = corrected;
    }
    if (t.Civil().hour() == 0) goto wrap;
  }

  while (!has(Minute, t.Civil().minute())) {
    if (!added) {
      added = true;
      t.instant = truncate(t.instant, 60);
    }
    t.instant += absl::Minutes(1);
    if (t.Civil().minute() == 0) goto wrap;
  }

  while (!has(Second, t.Civil().second())) {
    if (!added) {
      added = true;
      t.instant = truncate(t.instant, 1);
    }
    t.instant += absl::Seconds(1);
    if (t.Civil().second() == 0) goto wrap;
  }

  return t.In(result_zone);
}

}  // namespace dulm::sched
