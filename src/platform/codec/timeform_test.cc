/*
 * Checks the byte form of a time against fixed byte strings, then its reading back, then the
 * refusals. Most tests run over a table: MarshalTime's result is compared as spaced lower-case hex
 * and handed to UnmarshalTime. Instant and zone are checked separately, because the zone read back
 * depends on the local zone given to the reader and may differ from the one written.
 */
#include "platform/codec/timeform.h"

#include <string>

#include "absl/time/civil_time.h"
#include "gtest/gtest.h"
#include "platform/codec/wire_testing.h"

namespace dulm::codec {
namespace {

using testing::Hex;
using testing::ToHex;

absl::TimeZone Zone(const char* name) {
  absl::TimeZone z;
  // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and cannot stand
  // in a function that returns one.
  EXPECT_TRUE(absl::LoadTimeZone(name, &z)) << name;
  return z;
}

// The form counts its seconds from this instant, so it is written as eight zero bytes.
absl::Time YearOne() {
  return absl::FromCivil(absl::CivilSecond(1, 1, 1, 0, 0, 0), absl::UTCTimeZone());
}

TEST(TimeFormTest, ByteForms) {
  const absl::TimeZone shanghai = Zone("Asia/Shanghai");
  // 2024-01-01 19:04:05 UTC plus a fraction. The winter date matters: London is at offset zero
  // only outside summer time.
  const absl::Time t = absl::FromUnixSeconds(1704135845) + absl::Nanoseconds(123456789);
  // An offset splits into minutes and left-over seconds of the same sign: 5:30:15 east is 330 (01
  // 4a) and 15 (0f), 9:30:15 west is -570 (fd c6) and -15 (f1).
  const struct {
    absl::Time time;
    absl::TimeZone zone;
    const char* form;
  } kCases[] = {
      {YearOne(), absl::UTCTimeZone(), "01 00 00 00 00 00 00 00 00 00 00 00 00 ff ff"},
      {t, shanghai, "01 00 00 00 0e dd 25 03 a5 07 5b cd 15 01 e0"},
      {t, absl::UTCTimeZone(), "01 00 00 00 0e dd 25 03 a5 07 5b cd 15 ff ff"},
      // A zone at offset zero that is not UTC itself.
      {t, Zone("Europe/London"), "01 00 00 00 0e dd 25 03 a5 07 5b cd 15 00 00"},
      {t, absl::FixedTimeZone(5 * 3600 + 30 * 60 + 15),
       "02 00 00 00 0e dd 25 03 a5 07 5b cd 15 01 4a 0f"},
      {t, absl::FixedTimeZone(-(9 * 3600 + 30 * 60 + 15)),
       "02 00 00 00 0e dd 25 03 a5 07 5b cd 15 fd c6 f1"},
      // Before year 1: the seconds are negative, the nanoseconds count forward.
      {YearOne() - absl::Nanoseconds(1), absl::UTCTimeZone(),
       "01 ff ff ff ff ff ff ff ff 3b 9a c9 ff ff ff"},
  };
  for (const auto& c : kCases) {
    absl::StatusOr<std::string> form = MarshalTime(c.time, c.zone);
    ASSERT_TRUE(form.ok()) << form.status();
    EXPECT_EQ(ToHex(*form), c.form);
    absl::Time back;
    absl::TimeZone zone;
    // Only the instant is compared here: read with Shanghai as the local zone, the London form
    // cannot give London back.
    ASSERT_TRUE(UnmarshalTime(*form, shanghai, &back, &zone).ok()) << c.form;
    EXPECT_EQ(back, c.time) << c.form;
  }
}

TEST(TimeFormTest, ZonesReadBack) {
  const absl::TimeZone shanghai = Zone("Asia/Shanghai");
  const absl::TimeZone kolkata = Zone("Asia/Kolkata");
  const absl::Time t = absl::FromUnixSeconds(1704135845);
  // The form holds an offset but no zone name, so `want` follows from the offset and `local`:
  // +8:00 matches Shanghai and becomes it, while Kolkata's 330 minutes match nothing local and
  // become a fixed zone of 19800 seconds.
  const struct {
    const char* name;
    absl::TimeZone written;
    absl::TimeZone local;
    absl::TimeZone want;
  } kCases[] = {
      {"UTC stays UTC", absl::UTCTimeZone(), shanghai, absl::UTCTimeZone()},
      {"the local offset gives the local zone", absl::FixedTimeZone(8 * 3600), shanghai, shanghai},
      {"another offset gives a fixed zone", kolkata, shanghai, absl::FixedTimeZone(19800)},
      {"offset zero in a local UTC zone", Zone("Europe/London"), absl::UTCTimeZone(),
       absl::UTCTimeZone()},
      {"seconds in the offset", absl::FixedTimeZone(-34215), shanghai,
       absl::FixedTimeZone(-34215)},
  };
  for (const auto& c : kCases) {
    absl::Time back;
    absl::TimeZone zone;
    ASSERT_TRUE(UnmarshalTime(*MarshalTime(t, c.written), c.local, &back, &zone).ok()) << c.name;
    EXPECT_EQ(zone, c.want) << c.name << ": " << zone.name();
    EXPECT_EQ(back, t) << c.name;
  }
}

// A zone at offset zero that is not the UTC zone itself (the local zone where TZ names UTC) is
// written with offset 0 and reads back as that zone; only the UTC zone itself is written as -1.
TEST(TimeFormTest, ZoneAtOffsetZeroIsNotUTC) {
  const absl::Time t = absl::FromUnixSeconds(1704135845);
  const absl::TimeZone local = Zone("Etc/UTC");
  // Zones compare by identity, not by offset. If these two were equal, the different endings
  // expected below, 00 00 and ff ff, would make no sense.
  ASSERT_NE(local, absl::UTCTimeZone());
  absl::StatusOr<std::string> form = MarshalTime(t, local);
  ASSERT_TRUE(form.ok()) << form.status();
  EXPECT_EQ(ToHex(*form), "01 00 00 00 0e dd 25 03 a5 00 00 00 00 00 00");
  EXPECT_EQ(ToHex(*MarshalTime(t, absl::UTCTimeZone())),
            "01 00 00 00 0e dd 25 03 a5 00 00 00 00 ff ff");
  absl::Time back;
  absl::TimeZone zone;
  ASSERT_TRUE(UnmarshalTime(*form, local, &back, &zone).ok());
  EXPECT_EQ(zone, local);
  EXPECT_EQ(back, t);
}

TEST(TimeFormTest, FormsThatCannotBeWrittenOrRead) {
  // -60 seconds is -1 minute, whose bytes ff ff already mean UTC. The offset is fixed, so the
  // current time does not affect the result.
  EXPECT_EQ(MarshalTime(absl::Now(), absl::FixedTimeZone(-60)).status().message(),
            "Time.MarshalBinary: unexpected zone offset");
  EXPECT_FALSE(MarshalTime(absl::InfiniteFuture(), absl::UTCTimeZone()).ok());

  // The wrong lengths are 14 and 16 bytes for version 1, which takes 15, and 15 for version 2,
  // which takes 16. 3b 9a ca 00 is 1000000000, one past the largest nanoseconds; 05 dd is 1501
  // minutes, past the 1440 of 24 hours.
  const struct {
    const char* form;
    const char* error;
  } kCases[] = {
      {"", "Time.UnmarshalBinary: no data"},
      {"03 00 00 00 00 00 00 00 00 00 00 00 00 ff ff", "Time.UnmarshalBinary: unsupported version"},
      {"01 00 00 00 00 00 00 00 00 00 00 00 00 ff", "Time.UnmarshalBinary: invalid length"},
      {"01 00 00 00 00 00 00 00 00 00 00 00 00 ff ff 00", "Time.UnmarshalBinary: invalid length"},
      {"02 00 00 00 00 00 00 00 00 00 00 00 00 ff ff", "Time.UnmarshalBinary: invalid length"},
      {"01 00 00 00 00 00 00 00 00 3b 9a ca 00 ff ff", "Time.UnmarshalBinary: invalid nanoseconds"},
      {"01 00 00 00 00 00 00 00 00 00 00 00 00 05 dd",
       "Time.UnmarshalBinary: zone offset out of range"},
      {"01 80 00 00 00 00 00 00 00 00 00 00 00 ff ff", "Time.UnmarshalBinary: time out of range"},
  };
  for (const auto& c : kCases) {
    absl::Time t;
    absl::TimeZone z;
    EXPECT_EQ(UnmarshalTime(Hex(c.form), absl::UTCTimeZone(), &t, &z).message(), c.error)
        << c.form;
  }
}

}  // namespace
}  // namespace dulm::codec
