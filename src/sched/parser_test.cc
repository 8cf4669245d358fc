/*
 * Checks how schedule texts turn into schedule objects. Each text goes through Parse, whose result
 * is either an error status or a pointer to the Schedule interface; the tests cast that pointer
 * down to the concrete type and compare its bit masks, delay or zone, or else compare the error
 * message in full. Expected masks are built by two small helpers and carry WildcardBit only where
 * it is added by hand, because the day rule depends on that bit. The tests share no changing state
 * of their own and can run in any order.
 */
#include "sched/parser.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "sched/everydelay.h"
#include "sched/oncedelay.h"
#include "sched/spec.h"

namespace dulm::sched {
namespace {

// Sets one bit per value, so order and duplicates make no difference: bits({0, 15}) is 1 + 32768 =
// 0x8001. Values must lie in 0 to 63, since a wider shift is undefined.
uint64_t bits(std::initializer_list<int> values) {
  uint64_t b = 0;
  // The 64-bit one matters: a plain int would overflow for minutes above 31.
  for (int v : values) b |= uint64_t{1} << v;
  return b;
}
// Both ends are included: span(1, 5) sets bits 1 to 5, which is 62. With lo above hi the loop does
// not run and the mask is 0.
uint64_t span(int lo, int hi) {
  uint64_t b = 0;
  for (int v = lo; v <= hi; ++v) b |= uint64_t{1} << v;
  return b;
}

// Returns null after recording a failure, both when the text is rejected and when it gives a
// schedule of another kind, such as a delay. The fatal ASSERT macros need a void function, so the
// checks here are EXPECT and callers must test for null before they read a field.
std::shared_ptr<SpecSchedule> parseSpec(const Parser& p, const std::string& text) {
  auto s = p.Parse(text);
  EXPECT_TRUE(s.ok()) << text << ": " << s.status();
  if (!s.ok()) return nullptr;
  auto spec = std::dynamic_pointer_cast<SpecSchedule>(*s);
  EXPECT_NE(spec, nullptr) << text;
  return spec;
}

TEST(ParserTest, EveryMinuteAtSecondZero) {
  auto s = parseSpec(defaultParser, "* * * * *");
  ASSERT_NE(s, nullptr);
  // The text has no seconds field, so seconds fall back to the single value 0, without the
  // wildcard bit.
  EXPECT_EQ(s->Second, bits({0}));
  EXPECT_EQ(s->Minute, span(0, 59) | WildcardBit);
  EXPECT_EQ(s->Hour, span(0, 23) | WildcardBit);
  // Days of the month and months start at 1, so bit 0 must stay clear in both masks.
  EXPECT_EQ(s->Dom, span(1, 31) | WildcardBit);
  EXPECT_EQ(s->Month, span(1, 12) | WildcardBit);
  EXPECT_EQ(s->Dow, span(0, 6) | WildcardBit);
  EXPECT_EQ(s->Location, absl::LocalTimeZone());
}

// One field of "m h dom mon dow" at a time; the others stay "*".
TEST(ParserTest, FieldExpressions) {
  const struct {
    const char* spec;
    uint64_t SpecSchedule::*field;
    uint64_t want;
  } kCases[] = {
      {"*/15 * * * *", &SpecSchedule::Minute, bits({0, 15, 30, 45})},
      {"*/1 * * * *", &SpecSchedule::Minute, span(0, 59) | WildcardBit},
      {"5/20 * * * *", &SpecSchedule::Minute, bits({5, 25, 45})},
      {"10-20/5 * * * *", &SpecSchedule::Minute, bits({10, 15, 20})},
      {"7 * * * *", &SpecSchedule::Minute, bits({7})},
      {"+7 * * * *", &SpecSchedule::Minute, bits({7})},
      {"1,,2 * * * *", &SpecSchedule::Minute, bits({1, 2})},
      {", * * * *", &SpecSchedule::Minute, 0},
      {"? * * * *", &SpecSchedule::Minute, span(0, 59) | WildcardBit},
      {"*-5 * * * *", &SpecSchedule::Minute, span(0, 59) | WildcardBit},
      {"* 22-23,0-1 * * *", &SpecSchedule::Hour, bits({0, 1, 22, 23})},
      {"* * ? * *", &SpecSchedule::Dom, span(1, 31) | WildcardBit},
      {"* * */2 * *", &SpecSchedule::Dom, bits({1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25,
                                                27, 29, 31})},
      {"* * * jan-MAR,Dec *", &SpecSchedule::Month, bits({1, 2, 3, 12})},
      {"* * * * mon-fri", &SpecSchedule::Dow, span(1, 5)},
      {"* * * * MON-FRI", &SpecSchedule::Dow, span(1, 5)},
      {"* * * * sun,Sat", &SpecSchedule::Dow, bits({0, 6})},
      {"* * * * 0", &SpecSchedule::Dow, bits({0})},
  };
  for (const auto& c : kCases) {
    auto s = parseSpec(defaultParser, c.spec);
    ASSERT_NE(s, nullptr);
    // The pointer is dereferenced first because shared_ptr has no ->* operator; c.field is read
    // before .* applies.
    EXPECT_EQ((*s).*c.field, c.want) << c.spec;
    EXPECT_EQ(s->Second, bits({0})) << c.spec;
  }
}

TEST(ParserTest, Errors) {
  const Parser noDescriptors(OptMinute | OptHour | OptDom | OptMonth | OptDow);
  // With two omittable fields, a text of five could lack either the seconds or the day of the
  // week. The parser can still be constructed; the error comes from Parse.
  const Parser bothOptional(OptSecondOmittable | OptMinute | OptHour | OptDom | OptMonth |
                            OptDowOmittable);
  const Parser secondsOptional(OptSecondOmittable | OptMinute | OptHour | OptDom | OptMonth |
                               OptDow);
  const struct {
    const Parser* parser;
    const char* spec;
    const char* error;
  } kCases[] = {
      {&defaultParser, "", "empty spec string"},
      {&defaultParser, "0 * * * * *", "expected exactly 5 fields, found 6: [0 * * * * *]"},
      {&defaultParser, "* * * *", "expected exactly 5 fields, found 4: [* * * *]"},
      {&defaultParser, " @daily", "expected exactly 5 fields, found 1: [@daily]"},
      {&secondsOptional, "* * * *", "expected 5 to 6 fields, found 4: [* * * *]"},
      {&bothOptional, "* * * * *", "multiple optionals may not be configured"},
      {&defaultParser, "* * * * 7", "end of range (7) above maximum (6): 7"},
      {&defaultParser, "* * 0 * *", "beginning of range (0) below minimum (1): 0"},
      {&defaultParser, "* * * 13 *", "end of range (13) above maximum (12): 13"},
      {&defaultParser, "* 24 * * *", "end of range (24) above maximum (23): 24"},
      {&defaultParser, "* * * january *",
       "failed to parse int from january: parsing \"january\": invalid syntax"},
      {&defaultParser, "x * * * *", "failed to parse int from x: parsing \"x\": invalid syntax"},
      {&defaultParser, "*/ * * * *", "failed to parse int from : parsing \"\": invalid syntax"},
      {&defaultParser, " 0x1 * * * *",
       "failed to parse int from 0x1: parsing \"0x1\": invalid syntax"},
      {&defaultParser, "99999999999999999999 * * * *",
       "failed to parse int from 99999999999999999999: parsing \"99999999999999999999\": "
       "value out of range"},
      {&defaultParser, "* * * * */mon",
       "failed to parse int from mon: parsing \"mon\": invalid syntax"},
      {&defaultParser, "*/0 * * * *", "step of range should be a positive number: */0"},
      {&defaultParser, "*/-1 * * * *", "negative number (-1) not allowed: -1"},
      {&defaultParser, "-1 * * * *", "failed to parse int from : parsing \"\": invalid syntax"},
      {&defaultParser, "1-2-3 * * * *", "too many hyphens: 1-2-3"},
      {&defaultParser, "1/2/3 * * * *", "too many slashes: 1/2/3"},
      {&defaultParser, "5-1 * * * *", "beginning of range (5) beyond end of range (1): 5-1"},
      {&defaultParser, "1,5-1,x * * * *", "beginning of range (5) beyond end of range (1): 5-1"},
      {&defaultParser, "@every5s", "unrecognized descriptor: @every5s"},
      {&defaultParser, "@Daily", "unrecognized descriptor: @Daily"},
      {&defaultParser, "@EVERY 5s", "unrecognized descriptor: @EVERY 5s"},
      {&defaultParser, "@every 5s ",
       "failed to parse duration @every 5s : unknown unit \"s \" in duration \"5s \""},
      {&defaultParser, "@every 5", "failed to parse duration @every 5: missing unit in duration \"5\""},
      {&defaultParser, "@every inf", "failed to parse duration @every inf: invalid duration \"inf\""},
      {&defaultParser, "@every ", "failed to parse duration @every : invalid duration \"\""},
      {&defaultParser, "@once 3000000h",
       "failed to parse duration @once 3000000h: invalid duration \"3000000h\""},
      {&noDescriptors, "@daily", "parser does not accept descriptors: @daily"},
      {&defaultParser, "TZ=Mars/Olympus * * * * *",
       "provided bad location Mars/Olympus: unknown time zone Mars/Olympus"},
      {&defaultParser, "TZ=../../etc/passwd * * * * *",
       "provided bad location ../../etc/passwd: invalid location name"},
      {&defaultParser, "CRON_TZ=/etc/localtime * * * * *",
       "provided bad location /etc/localtime: invalid location name"},
      {&defaultParser, "TZ=UTC", "no schedule after the location prefix: TZ=UTC"},
      // The zone name runs to the first space, whatever white space comes before it.
      {&defaultParser, "TZ=UTC\t* * * * *", "provided bad location UTC\t*: invalid location name"},
  };
  for (const auto& c : kCases) {
    auto s = c.parser->Parse(c.spec);
    EXPECT_FALSE(s.ok()) << "\"" << c.spec << "\" parsed";
    // Compares the characters, not the pointers. If a text parses by mistake, the status is OK
    // with an empty message, so the row fails here without a crash and the loop goes on.
    EXPECT_EQ(s.status().message(), c.error) << c.spec;
  }
}

TEST(ParserTest, OmittableFields) {
  const Parser secondsOptional(OptSecondOmittable | OptMinute | OptHour | OptDom | OptMonth |
                               OptDow);
  // Five fields are the required ones, so the leading 5 is the minute; in the six-field text
  // below, the first value is the second and 5 moves to the next place.
  auto five = parseSpec(secondsOptional, "5 * * * *");
  ASSERT_NE(five, nullptr);
  EXPECT_EQ(five->Second, bits({0}));
  EXPECT_EQ(five->Minute, bits({5}));
  auto six = parseSpec(secondsOptional, "30 5 * * * *");
  ASSERT_NE(six, nullptr);
  EXPECT_EQ(six->Second, bits({30}));
  EXPECT_EQ(six->Minute, bits({5}));

  const Parser dowOptional(OptMinute | OptHour | OptDom | OptMonth | OptDowOmittable);
  auto four = parseSpec(dowOptional, "0 9 1 *");
  ASSERT_NE(four, nullptr);
  // The default for the omitted field must include the wildcard bit. With it, dayMatches asks for
  // both day fields and the schedule runs on the 1st; without it, either would suffice and the
  // full weekday mask would match on all days.
  EXPECT_EQ(four->Dow, span(0, 6) | WildcardBit);
  EXPECT_EQ(four->Dom, bits({1}));

  // Fields the options leave out take their defaults: seconds 0, day of month "*".
  const Parser hourOnly(OptHour);
  // A lone field goes to the one position the options name, here the hour. Minutes default to 0,
  // not to "*", so the text means 03:00 and not each minute from 03:00 to 03:59.
  auto h = parseSpec(hourOnly, "3");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Hour, bits({3}));
  EXPECT_EQ(h->Minute, bits({0}));
  EXPECT_EQ(h->Dom, span(1, 31) | WildcardBit);
}

TEST(ParserTest, Descriptors) {
  // These masks carry the wildcard bit because descriptors set it on fields they fill whole. For
  // "@weekly" it makes dayMatches require day of week 0, so the full day-of-month mask does not
  // let other days through.
  const uint64_t kAllDom = span(1, 31) | WildcardBit, kAllMonth = span(1, 12) | WildcardBit,
                 kAllDow = span(0, 6) | WildcardBit, kAllHour = span(0, 23) | WildcardBit;
  const struct {
    const char* spec;
    uint64_t hour, dom, month, dow;
  } kCases[] = {
      {"@yearly", bits({0}), bits({1}), bits({1}), kAllDow},
      {"@annually", bits({0}), bits({1}), bits({1}), kAllDow},
      {"@monthly", bits({0}), bits({1}), kAllMonth, kAllDow},
      {"@weekly", bits({0}), kAllDom, kAllMonth, bits({0})},
      {"@daily", bits({0}), kAllDom, kAllMonth, kAllDow},
      {"@midnight", bits({0}), kAllDom, kAllMonth, kAllDow},
      {"@hourly", kAllHour, kAllDom, kAllMonth, kAllDow},
  };
  for (const auto& c : kCases) {
    auto s = parseSpec(defaultParser, c.spec);
    ASSERT_NE(s, nullptr);
    // Seconds and minutes are 0 for all the descriptors in the table, so they have no column
    // there.
    EXPECT_EQ(s->Second, bits({0})) << c.spec;
    EXPECT_EQ(s->Minute, bits({0})) << c.spec;
    EXPECT_EQ(s->Hour, c.hour) << c.spec;
    EXPECT_EQ(s->Dom, c.dom) << c.spec;
    EXPECT_EQ(s->Month, c.month) << c.spec;
    EXPECT_EQ(s->Dow, c.dow) << c.spec;
  }
}

// Delays are cut to whole seconds and then raised to at least one: 1m30.5s becomes 90 seconds,
// 500ms becomes 0 and then 1, and -5s also ends at 1. Units add up, so 1h2m3s4ms5us6ns is 3600 +
// 120 + 3 = 3723 seconds with the rest dropped.
TEST(ParserTest, Delays) {
  const struct {
    const char* spec;
    absl::Duration delay;
  } kCases[] = {
      {"@every 5s", absl::Seconds(5)},     {"@every 500ms", absl::Seconds(1)},
      {"@every 0s", absl::Seconds(1)},     {"@every 0", absl::Seconds(1)},
      {"@every -5s", absl::Seconds(1)},    {"@every 1.9s", absl::Seconds(1)},
      {"@every 1m30.5s", absl::Seconds(90)}, {"@every 1.5h", absl::Minutes(90)},
      {"@every +7s", absl::Seconds(7)},    {"@every 1h2m3s4ms5us6ns", absl::Seconds(3723)},
      {"@every 2000000\xC2\xB5s", absl::Seconds(2)},   // µ (micro sign)
      {"@every 3000000\xCE\xBCs", absl::Seconds(3)},   // μ (Greek mu)
      {"@every .5m", absl::Seconds(30)},   {"@every 5.s", absl::Seconds(5)},
  };
  for (const auto& c : kCases) {
    // Calls Parse directly, because parseSpec reports a failure for anything but a SpecSchedule.
    auto s = defaultParser.Parse(c.spec);
    ASSERT_TRUE(s.ok()) << c.spec << ": " << s.status();
    auto every = std::dynamic_pointer_cast<ConstantDelaySchedule>(*s);
    ASSERT_NE(every, nullptr) << c.spec;
    EXPECT_EQ(every->Delay, c.delay) << c.spec;
  }

  auto once = defaultParser.Parse("@once 10.5s");
  ASSERT_TRUE(once.ok()) << once.status();
  auto o = std::dynamic_pointer_cast<OnceDelaySchedule>(*once);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->Delay, absl::Seconds(10));
  // Parsing must not spend the shot; the first call to Next does that and sets done. As this state
  // lives in the object, two parses must not share one.
  EXPECT_FALSE(o->done);
  // Every parse makes a new one-shot.
  EXPECT_NE(defaultParser.Parse("@once 10s").value(), defaultParser.Parse("@once 10s").value());
}

TEST(ParserTest, LocationPrefix) {
  absl::TimeZone ny;
  // Stops the test if zone data is missing, since a failed load leaves ny set to UTC and the New
  // York rows would compare against the wrong zone.
  ASSERT_TRUE(absl::LoadTimeZone("America/New_York", &ny));
  const struct {
    const char* spec;
    absl::TimeZone zone;
    bool local;
  } kCases[] = {
      {"TZ=UTC 0 9 * * *", absl::UTCTimeZone(), false},
      {"CRON_TZ= * * * * *", absl::UTCTimeZone(), false},
      {"TZ=America/New_York   0 9 * * *  ", ny, false},
      {"CRON_TZ=America/New_York @daily", ny, false},
      {"TZ=Local * * * * *", absl::LocalTimeZone(), true},
      {"TZ=Local @daily", absl::LocalTimeZone(), true},
      {"0 9 * * *", absl::LocalTimeZone(), true},
      {"@hourly", absl::LocalTimeZone(), true},
  };
  for (const auto& c : kCases) {
    auto s = parseSpec(defaultParser, c.spec);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Location.name(), c.zone.name()) << c.spec;
    // Checked apart from the name, because a named zone can be the same as the process's own. Next
    // relies on this flag: when it is true the calendar is read in the asker's zone, otherwise in
    // Location.
    EXPECT_EQ(s->LocationIsLocal, c.local) << c.spec;
  }
  // The prefix does not count as a field, so 0 is still the minute and 9 the hour. The mask holds
  // the hour as written; Next applies the zone.
  auto utc9 = parseSpec(defaultParser, "TZ=UTC 0 9 * * *");
  ASSERT_NE(utc9, nullptr);
  EXPECT_EQ(utc9->Hour, bits({9}));
  EXPECT_EQ(utc9->Minute, bits({0}));
}

}  // namespace
}  // namespace dulm::sched
