#include "oa/pacing.h"

#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/civil_time.h"
#include "gtest/gtest.h"

namespace dulm::oa {
namespace {

const absl::Time kStart = absl::FromUnixSeconds(1'800'000'000);

TEST(RetryDelayTest, FailuresDoubleFromAMinuteUpToTwentyMinutesAndASuccessSetsItBack) {
  RetryDelay delay(absl::Hours(24));
  // (failed, draw) -> delay
  struct Step {
    bool failed;
    double draw;
    absl::Duration want;
  };
  const std::vector<Step> steps = {
      {true, 0, absl::Minutes(1)},    {true, 0, absl::Minutes(2)},
      {true, 1, absl::Minutes(4.8)},  {true, -1, absl::Minutes(6.4)},
      {false, 0, absl::Hours(24)},    {true, 0, absl::Minutes(1)},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(delay.After(steps[i].failed, steps[i].draw), steps[i].want) << "step " << i;
  }
  // Five doublings pass 20 minutes; the retry then stays there, within its spread.
  for (int i = 0; i < 6; ++i) (void)delay.After(true, 0);
  EXPECT_EQ(delay.step(), absl::Minutes(20));
  EXPECT_EQ(delay.After(true, 1), absl::Minutes(24));
  EXPECT_EQ(delay.After(true, -1), absl::Minutes(16));
}

TEST(RetryDelayTest, APeriodShorterThanTheRetriesBoundsThem) {
  RetryDelay short_period(absl::Seconds(30));
  EXPECT_EQ(short_period.After(true, 0), absl::Seconds(30));
  RetryDelay hourly(absl::Minutes(10));
  for (int i = 0; i < 5; ++i) (void)hourly.After(true, 0);
  EXPECT_EQ(hourly.After(true, 1), absl::Minutes(10));  // never later than the period
}

TEST(HoldUntilTest, RetryAfterIsCappedAndNeverShortensAHold) {
  const absl::Duration cap = absl::Hours(1);
  absl::Time open_at = HoldUntil(absl::InfinitePast(), kStart, absl::Seconds(30), cap);
  EXPECT_EQ(open_at, kStart + absl::Seconds(30));
  open_at = HoldUntil(open_at, kStart, absl::Hours(5), cap);
  EXPECT_EQ(open_at, kStart + absl::Hours(1));
  EXPECT_EQ(HoldUntil(open_at, kStart + absl::Seconds(1), absl::Seconds(1), cap), open_at);
  EXPECT_EQ(HoldUntil(absl::InfinitePast(), kStart, -absl::Seconds(5), cap), kStart);
}

TEST(ParseRetryAfterTest, SecondsAndTheThreeDateForms) {
  const absl::Time now = absl::FromCivil(absl::CivilSecond(1994, 11, 6, 8, 49, 0), absl::UTCTimeZone());
  struct Case {
    const char* value;
    std::optional<absl::Duration> want;
  };
  const std::vector<Case> cases = {
      {"120", absl::Seconds(120)},
      {" 0 ", absl::ZeroDuration()},
      {"99999999999999999999999", absl::InfiniteDuration()},
      {"Sun, 06 Nov 1994 08:49:37 GMT", absl::Seconds(37)},
      {"Sunday, 06-Nov-94 08:49:37 GMT", absl::Seconds(37)},
      {"Sun Nov  6 08:49:37 1994", absl::Seconds(37)},
      {"Sun, 06 Nov 1994 08:00:00 GMT", absl::ZeroDuration()},  // in the past
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseRetryAfter(c.value, now), c.want) << c.value;
}

TEST(EventPaceTest, DoublesOnFailureAndOnARecreatedNameAndCalmsDown) {
  EventPace pace(absl::Seconds(60));
  absl::Time t = kStart;
  auto check = [&](const std::vector<const char*>& armed_by, CheckOutcome outcome) {
    for (const char* p : armed_by) pace.Armed(t, p);
    pace.Started();
    pace.Ended(outcome);
    t += absl::Seconds(1);
    return pace.pace();
  };
  CheckOutcome removed_x;
  removed_x.removed = {"/home/u/x.exe"};
  CheckOutcome failed;
  failed.upload_failed = true;
  EXPECT_EQ(check({"/home/u/x.exe"}, removed_x), absl::Seconds(60));   // a new name
  EXPECT_EQ(check({"/home/u/x.exe"}, removed_x), absl::Seconds(120));  // re-created
  EXPECT_EQ(check({"/home/u/x.exe"}, removed_x), absl::Seconds(240));
  EXPECT_EQ(check({"/home/u/y.exe"}, failed), absl::Seconds(480));     // failed
  EXPECT_EQ(check({"/home/u/y.exe"}, CheckOutcome{}), absl::Seconds(60));  // new, success
  for (int i = 0; i < 8; ++i) (void)check({"/home/u/z"}, failed);
  EXPECT_EQ(pace.pace(), EventPace::kLongest);
  // An hour without arming sets it back.
  t += absl::Hours(1);
  pace.Armed(t, "/home/u/z");
  EXPECT_EQ(pace.pace(), absl::Seconds(60));
}

TEST(EventPaceTest, ArmingsDuringACheckCountForTheNext) {
  EventPace pace(absl::Seconds(60));
  CheckOutcome removed_x;
  removed_x.removed = {"/x"};
  pace.Armed(kStart, "/x");
  pace.Started();
  pace.Ended(removed_x);
  pace.Armed(kStart, "/x");  // re-created: its check is the next one
  pace.Started();
  pace.Armed(kStart, "/y");  // while that check runs: counts for the one after
  pace.Ended(CheckOutcome{});
  EXPECT_EQ(pace.pace(), absl::Seconds(120));
  pace.Started();
  pace.Ended(CheckOutcome{});
  EXPECT_EQ(pace.pace(), absl::Seconds(60));
}

// A program re-creates the name as soon as the check removed it, before that check has ended:
// the check this arms still counts as armed by a re-created name.
TEST(EventPaceTest, ANameReCreatedWhileItsRemoverRunsCountsAsReCreated) {
  EventPace pace(absl::Seconds(60));
  CheckOutcome removed_x;
  removed_x.removed = {"/x"};
  pace.Armed(kStart, "/x");
  pace.Started();
  pace.Armed(kStart, "/x");  // re-created while the check that removes it runs
  pace.Ended(removed_x);
  EXPECT_EQ(pace.pace(), absl::Seconds(60));
  pace.Started();
  pace.Ended(removed_x);
  EXPECT_EQ(pace.pace(), absl::Seconds(120));
  // An arming with no name known is a new one.
  pace.Armed(kStart, "");
  pace.Started();
  pace.Ended(CheckOutcome{});
  EXPECT_EQ(pace.pace(), absl::Seconds(60));
}

// Each row: the pace's base (and how many failed checks doubled it), when the check before
// ended as seconds before the gathering time ended, the draw, and the start it gives as
// seconds after the gathering time.
TEST(EventPaceTest, AnArmedCheckStartsAtItsDrawWithinTheWindowAndTheSpreadPace) {
  struct Row {
    absl::Duration base;
    int failed;
    double ended_before;
    double draw;
    double start;
  };
  const std::vector<Row> rows = {
      // Idle for long: the window after the gathering time, 20 % of the pace.
      {absl::Seconds(60), 0, 3600, -1, 0},
      {absl::Seconds(60), 0, 3600, 0, 6},
      {absl::Seconds(60), 0, 3600, 1, 12},
      {absl::Seconds(60), 0, 3600, 7, 12},  // a draw beyond 1 counts as 1
      {absl::Seconds(60), 1, 3600, 1, 24},  // the doubled pace widens it
      {absl::Hours(1), 0, 7200, 1, 30},     // at most 30 s
      {absl::Hours(1), 0, 7200, 0, 15},
      // Armed just after a check ended: the pace from that end, +-20 %.
      {absl::Seconds(60), 0, 1, -1, 47},
      {absl::Seconds(60), 0, 1, 0, 59},
      {absl::Seconds(60), 0, 1, 1, 71},
      {absl::Seconds(60), 1, 1, 1, 143},
      // Ended 55 s before: 80 % of the pace has passed, so the window decides.
      {absl::Seconds(60), 0, 55, -1, 0},
      {absl::Seconds(60), 0, 55, 0, 6},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(absl::StrCat(absl::FormatDuration(r.base), " failed ", r.failed, " ended ",
                              r.ended_before, " s before, draw ", r.draw));
    EventPace pace(r.base);
    for (int i = 0; i < r.failed; ++i) {
      pace.Armed(kStart, "/x");
      pace.Started();
      pace.Ended({.fetch_failed = true});
    }
    const absl::Time gathered = kStart + absl::Hours(3);
    EXPECT_EQ(gathered + absl::Seconds(r.start),
              pace.StartAt(gathered, gathered - absl::Seconds(r.ended_before), r.draw));
  }
}

}  // namespace
}  // namespace dulm::oa
