#include "sched/spec.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "sched/everydelay.h"
#include "sched/oncedelay.h"
#include "sched/parser.h"
#include "platform/testing/scoped_env.h"

namespace dulm::sched {
namespace {

absl::TimeZone zone(const std::string& name) {
  absl::TimeZone tz;
  EXPECT_TRUE(absl::LoadTimeZone(name, &tz)) << name;
  return tz;
}

// A point read in the named zone; an ambiguous wall time means its first occurrence.
ZonedTime at(const std::string& tz, int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  absl::TimeZone z = zone(tz);
  return ZonedTime{absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s), z) +
                       absl::Milliseconds(ms),
                   z};
}

std::string render(ZonedTime t) {
  if (t.IsZero()) return "zero";
  return absl::FormatTime("%Y-%m-%d %H:%M:%E3S %Ez", t.instant, t.zone);
}

std::string next(const std::string& spec, ZonedTime t) {
  auto s = defaultParser.Parse(spec);
  EXPECT_TRUE(s.ok()) << spec << ": " << s.status();
  if (!s.ok()) return "parse error";
  return render((*s)->Next(t));
}

TEST(SpecTest, Next) {
  const struct {
    const char* spec;
    ZonedTime from;
    const char* want;
  } kCases[] = {
      {"* * * * *", at("UTC", 2024, 5, 10, 10, 15, 30, 500), "2024-05-10 10:16:00.000 +00:00"},
      {"* * * * *", at("UTC", 2024, 5, 10, 10, 16, 0), "2024-05-10 10:17:00.000 +00:00"},
      {"@hourly", at("UTC", 2024, 5, 10, 10, 0, 0), "2024-05-10 11:00:00.000 +00:00"},
      {"@daily", at("UTC", 2024, 5, 10, 23, 59, 59, 900), "2024-05-11 00:00:00.000 +00:00"},
      {"@monthly", at("UTC", 2024, 1, 31, 12, 0, 0), "2024-02-01 00:00:00.000 +00:00"},
      {"@yearly", at("UTC", 2024, 1, 1, 0, 0, 0), "2025-01-01 00:00:00.000 +00:00"},
      {"@weekly", at("UTC", 2024, 5, 10, 8, 0, 0), "2024-05-12 00:00:00.000 +00:00"},
      {"59 23 31 12 *", at("UTC", 2024, 1, 1, 0, 0, 0), "2024-12-31 23:59:00.000 +00:00"},
      {"0 0 29 2 *", at("UTC", 2024, 3, 1, 0, 0, 0), "2028-02-29 00:00:00.000 +00:00"},
      {"0 0 29 2 *", at("UTC", 2025, 3, 1, 0, 0, 0), "2028-02-29 00:00:00.000 +00:00"},
      // 2100 is no leap year: the next February 29 (2104) lies past the five-year limit.
      {"0 0 29 2 *", at("UTC", 2096, 3, 1, 0, 0, 0), "zero"},
      {"0 0 30 2 *", at("UTC", 2024, 1, 1, 0, 0, 0), "zero"},
      {"0 0 , * *", at("UTC", 2024, 1, 1, 0, 0, 0), "zero"},
      {", * * * *", at("UTC", 2024, 1, 1, 0, 0, 0), "zero"},
      // Without a prefix the calendar is read in the zone of the question.
      {"0 9 * * *", at("America/New_York", 2024, 5, 10, 10, 0, 0), "2024-05-11 09:00:00.000 -04:00"},
      // A UTC schedule asked in another zone: 09:00 UTC, read where it was asked.
      {"TZ=UTC 0 9 * * *", at("America/New_York", 2024, 5, 10, 6, 0, 0),
       "2024-05-11 05:00:00.000 -04:00"},
      {"TZ=UTC 0 9 * * *", at("UTC", 2024, 5, 10, 10, 0, 0), "2024-05-11 09:00:00.000 +00:00"},
      // Clocks go forward 02:00 -> 03:00: 02:30 does not exist that day.
      {"30 2 * * *", at("America/New_York", 2024, 3, 10, 0, 0, 0), "2024-03-11 02:30:00.000 -04:00"},
      {"TZ=Europe/Berlin 30 2 * * *", at("Europe/Berlin", 2024, 3, 31, 0, 0, 0),
       "2024-04-01 02:30:00.000 +02:00"},
      // Clocks go back 02:00 -> 01:00 (New York) and 03:00 -> 02:00 (Berlin): the hour repeats.
      {"30 1 * * *", at("America/New_York", 2024, 11, 3, 0, 0, 0), "2024-11-03 01:30:00.000 -04:00"},
      {"30 1 * * *", at("America/New_York", 2024, 11, 3, 1, 30, 0), "2024-11-03 01:30:00.000 -05:00"},
      {"TZ=Europe/Berlin 30 2 * * *", at("Europe/Berlin", 2024, 10, 27, 2, 30, 0),
       "2024-10-27 02:30:00.000 +01:00"},
      // Midnight itself skipped (São Paulo, 2018-11-04 00:00 -> 01:00): the day starts at 01:00.
      {"0 12 * * 0", at("America/Sao_Paulo", 2018, 11, 3, 13, 0, 0), "2018-11-04 12:00:00.000 -02:00"},
      {"0 * 4 11 *", at("America/Sao_Paulo", 2018, 11, 3, 13, 0, 0), "2018-11-04 01:00:00.000 -02:00"},
      // A whole day skipped (Apia, 2011-12-30): the search goes on to the next one.
      {"0 0 30 12 *", at("Pacific/Apia", 2011, 12, 29, 12, 0, 0), "2012-12-30 00:00:00.000 +14:00"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(next(c.spec, c.from), c.want) << c.spec << " from " << render(c.from);
  }
}

TEST(SpecTest, AnswerReadsInTheZoneOfTheQuestion) {
  auto s = defaultParser.Parse("TZ=America/New_York 0 9 * * *");
  ASSERT_TRUE(s.ok());
  ZonedTime from = at("Europe/Berlin", 2024, 5, 10, 12, 0, 0);
  ZonedTime got = (*s)->Next(from);
  EXPECT_EQ(got.zone, from.zone);
  EXPECT_EQ(render(got), "2024-05-10 15:00:00.000 +02:00");
  EXPECT_EQ(got.instant, (*s)->Next(from.In(absl::UTCTimeZone())).instant);
}

// Lord Howe moves its clocks by 30 minutes at 02:00 (forward on 2024-10-06, back on
// 2024-04-07): every daily schedule still runs once on each day around both changes.
TEST(SpecTest, HalfHourClockChanges) {
  const struct {
    const char* spec;
    ZonedTime from;
    std::vector<std::string> want;  // the next runs, one after the other
  } kCases[] = {
      {"0 9 * * *", at("Australia/Lord_Howe", 2024, 10, 5, 9, 0, 0),
       {"2024-10-06 09:00:00.000 +11:00", "2024-10-07 09:00:00.000 +11:00"}},
      {"0 9 * * *", at("Australia/Lord_Howe", 2024, 4, 6, 9, 0, 0),
       {"2024-04-07 09:00:00.000 +10:30", "2024-04-08 09:00:00.000 +10:30"}},
      {"@daily", at("Australia/Lord_Howe", 2024, 10, 5, 12, 0, 0),
       {"2024-10-06 00:00:00.000 +10:30", "2024-10-07 00:00:00.000 +11:00",
        "2024-10-08 00:00:00.000 +11:00"}},
      {"@daily", at("Australia/Lord_Howe", 2024, 4, 6, 12, 0, 0),
       {"2024-04-07 00:00:00.000 +11:00", "2024-04-08 00:00:00.000 +10:30",
        "2024-04-09 00:00:00.000 +10:30"}},
      {"0 3 * * *", at("Australia/Lord_Howe", 2024, 10, 5, 12, 0, 0),
       {"2024-10-06 03:00:00.000 +11:00", "2024-10-07 03:00:00.000 +11:00"}},
      {"0 3 * * *", at("Australia/Lord_Howe", 2024, 4, 6, 12, 0, 0),
       {"2024-04-07 03:00:00.000 +10:30", "2024-04-08 03:00:00.000 +10:30"}},
      // 01:30-01:59 happens twice on the way back: the hour 1 runs at its first 01:00 only.
      {"0 1 * * *", at("Australia/Lord_Howe", 2024, 4, 6, 12, 0, 0),
       {"2024-04-07 01:00:00.000 +11:00", "2024-04-08 01:00:00.000 +10:30"}},
      // 02:00-02:29 does not exist on the way forward; 02:30 does.
      {"30 2 * * *", at("Australia/Lord_Howe", 2024, 10, 5, 12, 0, 0),
       {"2024-10-06 02:30:00.000 +11:00", "2024-10-07 02:30:00.000 +11:00"}},
  };
  for (const auto& c : kCases) {
    auto s = defaultParser.Parse(c.spec);
    ASSERT_TRUE(s.ok()) << c.spec;
    std::vector<std::string> got;
    ZonedTime t = c.from;
    for (size_t i = 0; i < c.want.size(); ++i) {
      t = (*s)->Next(t);
      got.push_back(render(t));
    }
    EXPECT_EQ(got, c.want) << c.spec << " from " << render(c.from);
  }
}

// A prefix that names the process's own zone is still that named zone: asked in another zone,
// the schedule keeps to its own, whatever TZ says.
TEST(SpecTest, PrefixNamingTheLocalZoneIsNotLocal) {
  const struct {
    const char* tz;
    const char* spec;
    ZonedTime from;
    const char* want;
  } kCases[] = {
      {"UTC", "TZ=UTC 0 9 * * *", at("America/New_York", 2024, 5, 10, 6, 0, 0),
       "2024-05-11 05:00:00.000 -04:00"},
      {"America/New_York", "TZ=America/New_York 0 9 * * *", at("Europe/Berlin", 2024, 5, 10, 12, 0, 0),
       "2024-05-10 15:00:00.000 +02:00"},
      // Without a prefix, or with "Local", the calendar is the question's.
      {"UTC", "0 9 * * *", at("America/New_York", 2024, 5, 10, 10, 0, 0),
       "2024-05-11 09:00:00.000 -04:00"},
      {"UTC", "TZ=Local 0 9 * * *", at("America/New_York", 2024, 5, 10, 10, 0, 0),
       "2024-05-11 09:00:00.000 -04:00"},
  };
  for (const auto& c : kCases) {
    dulm::testing::ScopedEnv env("TZ", c.tz);
    EXPECT_EQ(next(c.spec, c.from), c.want) << c.spec << " with TZ=" << c.tz;
  }
}

// The day rule, shown as the run days of May 2024 (May 1 is a Wednesday; Mondays 6, 13, 20, 27).
TEST(SpecTest, DayRule) {
  const struct {
    const char* spec;
    std::vector<int> days;
  } kCases[] = {
      {"0 0 1 * *", {1}},
      {"0 0 * * 1", {6, 13, 20, 27}},
      {"0 0 ? * 1", {6, 13, 20, 27}},
      {"0 0 1 * 1", {1, 6, 13, 20, 27}},
      {"0 0 */2 * 1", {1, 3, 5, 6, 7, 9, 11, 13, 15, 17, 19, 20, 21, 23, 25, 27, 29, 31}},
      {"0 0 1-3 * */1", {1, 2, 3}},
  };
  for (const auto& c : kCases) {
    auto s = defaultParser.Parse(c.spec);
    ASSERT_TRUE(s.ok()) << c.spec << ": " << s.status();
    std::vector<int> got;
    ZonedTime t = at("UTC", 2024, 4, 30, 12, 0, 0);
    for (;;) {
      t = (*s)->Next(t);
      absl::CivilSecond cs = t.Civil();
      if (cs.month() != 5) break;
      got.push_back(cs.day());
    }
    EXPECT_EQ(got, c.days) << c.spec;
  }
}

TEST(DelayTest, ConstantDelay) {
  ConstantDelaySchedule s = Every(absl::Seconds(5));
  EXPECT_EQ(render(s.Next(at("UTC", 2024, 5, 10, 12, 0, 0, 700))), "2024-05-10 12:00:05.000 +00:00");
  EXPECT_EQ(render(s.Next(at("UTC", 2024, 5, 10, 12, 0, 5))), "2024-05-10 12:00:10.000 +00:00");
  ZonedTime ny = at("America/New_York", 2024, 5, 10, 12, 0, 0, 1);
  EXPECT_EQ(render(s.Next(ny)), "2024-05-10 12:00:05.000 -04:00");
  EXPECT_EQ(Every(absl::Milliseconds(1500)).Delay, absl::Seconds(1));
  EXPECT_EQ(Every(-absl::Hours(1)).Delay, absl::Seconds(1));
}

TEST(DelayTest, OnceDelaySpendsItsShot) {
  auto s = Once(absl::Seconds(10));
  EXPECT_FALSE(s->done);
  EXPECT_EQ(render(s->Next(at("UTC", 2024, 5, 10, 12, 0, 0, 250))), "2024-05-10 12:00:10.000 +00:00");
  EXPECT_TRUE(s->done);
  for (ZonedTime t : {at("UTC", 2024, 5, 10, 12, 0, 10), at("UTC", 2024, 5, 10, 12, 0, 11, 999)}) {
    ZonedTime got = s->Next(t);
    EXPECT_EQ(got.instant, t.instant);
  }
}

}  // namespace
}  // namespace dulm::sched
