#include "service/check_schedule.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/time/civil_time.h"
#include "config/config.h"
#include "gtest/gtest.h"
#include "platform/env/env.h"
#include "platform/sync/mutex.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/manual_clock.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/wait.h"
#include "workpool/workpool.h"

namespace dulm::service {
namespace {

using dulm::testing::WaitFor;

absl::Time T(int h, int m, int s) {
  return absl::FromCivil(absl::CivilSecond(2026, 12, 30, h, m, s), absl::UTCTimeZone());
}

class CheckScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    workpool::InitDefaultPool();
    log_.SetOutput(&lines_);
    cron_->Start();
  }
  void TearDown() override { log_.SetOutput(nullptr); }

  // When the scheduled check's entry is next due; the infinite past when there is none.
  absl::Time Next() {
    std::optional<sched::Entry> e = cron_->Entry(kScheduledCheck);
    return e && !e->Next.IsZero() ? e->Next.instant : absl::InfinitePast();
  }

  testing::ScopedEnv tz_{"TZ", "UTC"};
  std::unique_ptr<testing::ManualClock> clock_ = std::make_unique<testing::ManualClock>(T(9, 0, 0));
  std::unique_ptr<sched::Cron> cron_ = sched::New({sched::WithEnv(clock_.get()),
                                                   sched::WithLocation(absl::UTCTimeZone())});
  testing::LogCapture lines_;  // log_'s
  log::Logger log_;
};

// The first check comes after the first delay, each later one a period after the previous
// check ended; a check that finds another running waits for the next period.
TEST_F(CheckScheduleTest, FirstAfterTheDelayThenAPeriodAfterEachEnd) {
  std::atomic<int> calls{0};
  std::atomic<bool> busy{false};
  sync::Mutex mu;
  std::function<void()> end_check;  // guarded by mu: how the started check says it ended
  CheckSchedule schedule(*cron_, absl::Minutes(1), [&](std::function<void()> ended) {
    ++calls;
    if (busy.load()) return false;
    sync::MutexLock lock(&mu);
    end_check = std::move(ended);
    return true;
  }, log_);
  schedule.Start(absl::Seconds(10));
  ASSERT_TRUE(WaitFor([&] { return Next() == T(9, 0, 10); }));
  EXPECT_EQ(lines_.Messages(), std::vector<std::string>{
                              "scheduled check: every=1m next=2026-12-30T09:00:10+00:00"});

  clock_->Set(T(9, 0, 10));
  std::function<void()> ended;
  ASSERT_TRUE(WaitFor([&] {
    sync::MutexLock lock(&mu);
    ended = end_check;
    return ended != nullptr;
  }));
  EXPECT_EQ(Next(), absl::InfinitePast()) << "nothing planned while the check runs";
  clock_->Set(T(9, 0, 15));  // the check takes 5 s
  ended();
  ASSERT_TRUE(WaitFor([&] { return Next() == T(9, 1, 15); })) << "a period after the end";
  EXPECT_EQ(calls.load(), 1);
  busy.store(true);
  clock_->Set(T(9, 1, 15));
  ASSERT_TRUE(WaitFor([&] { return Next() == T(9, 2, 15); }));
  EXPECT_EQ(calls.load(), 2);
  // The busy check is planned again on the engine's thread, which says so once the entry is in
  // place.
  ASSERT_TRUE(WaitFor([&] { return lines_.Messages().size() >= 3; }));
  EXPECT_EQ(lines_.Messages(), (std::vector<std::string>{
                              "scheduled check: every=1m next=2026-12-30T09:00:10+00:00",
                              "scheduled check: done next=2026-12-30T09:01:15+00:00",
                              "scheduled check: busy next=2026-12-30T09:02:15+00:00"}));
}

// After a failed check the next is a retry: 1 minute, then 2 (each within +-20 %), never
// before the server's Retry-After; a success puts the next a period after it. A failed check
// that the schedule did not start brings a later plan forward.
TEST_F(CheckScheduleTest, FailedChecksAreRetriedSoonerThanThePeriod) {
  sync::Mutex mu;
  std::function<void()> end_check;  // guarded by mu
  CheckSchedule* sched = nullptr;
  CheckSchedule schedule(*cron_, absl::Hours(24), [&](std::function<void()> ended) {
    sync::MutexLock lock(&mu);
    end_check = std::move(ended);
    return true;
  }, log_);
  sched = &schedule;
  // Ends the check that the schedule started, at `at`, with `outcome`.
  auto end_at = [&](absl::Time at, const absl::Status& outcome) {
    std::function<void()> ended;
    EXPECT_TRUE(WaitFor([&] {
      sync::MutexLock lock(&mu);
      ended = std::exchange(end_check, nullptr);
      return ended != nullptr;
    }));
    clock_->Set(at);
    sched->CheckEnded(outcome);  // as Handlers tells it, before the end
    ended();
  };
  auto next_within = [&](absl::Time from, absl::Duration step) {
    EXPECT_TRUE(WaitFor([&] {
      const absl::Time n = Next();
      return n >= from + step * 0.8 - absl::Seconds(1) && n <= from + step * 1.2 + absl::Seconds(1);
    })) << "next " << Next() << ", want " << step << " +-20 % after " << from;
  };
  const absl::Status away = absl::UnavailableError("Post: could not connect");
  schedule.Start(absl::Hours(10));
  ASSERT_TRUE(WaitFor([&] { return Next() == T(19, 0, 0); }));
  schedule.CheckEnded(away);  // the first check at start, not the schedule's
  next_within(T(9, 0, 0), absl::Minutes(1));
  clock_->Set(Next());
  end_at(Next() + absl::Seconds(5), away);
  const absl::Time second = clock_->Now();
  next_within(second, absl::Minutes(2));
  // The server's Retry-After is later than the retry: the retry waits for it.
  config::Get().OaOpenAt.Set(second + absl::Minutes(30));
  clock_->Set(Next());
  end_at(Next() + absl::Seconds(5), away);
  ASSERT_TRUE(WaitFor([&] { return Next() >= second + absl::Minutes(30); }));
  config::Get().OaOpenAt.Set(absl::InfinitePast());
  clock_->Set(Next());
  end_at(Next() + absl::Seconds(5), absl::OkStatus());
  const absl::Time done = clock_->Now();
  ASSERT_TRUE(WaitFor([&] { return Next() == done + absl::Hours(24); }));
  // After the success the retries start again from a minute.
  schedule.CheckEnded(away);
  next_within(done, absl::Minutes(1));
  const std::vector<std::string> m = lines_.Messages();
  ASSERT_GE(m.size(), 5u);
  EXPECT_EQ(m[1].rfind("scheduled check: retry in ", 0), 0u) << m[1];
  EXPECT_NE(m[1].find(" after Post: could not connect next="), std::string::npos) << m[1];
  EXPECT_EQ(m[4].rfind("scheduled check: done next=", 0), 0u) << m[4];
  schedule.Stop();
}

// After Stop no check starts, not even from one that was running when Stop came.
TEST_F(CheckScheduleTest, StopWhileACheckRuns) {
  sync::Mutex mu;
  sync::CondVar cv(&mu);
  bool running = false, release = false;  // guarded by mu
  std::atomic<int> calls{0};
  {
    CheckSchedule schedule(*cron_, absl::Minutes(1), [&](std::function<void()> ended) {
      ++calls;
      {
        sync::MutexLock lock(&mu);
        running = true;
        cv.SignalAll();
        while (!release) cv.Wait();
      }
      ended();
      return true;
    }, log_);
    schedule.Start(absl::Seconds(1));
    ASSERT_TRUE(WaitFor([&] { return Next() == T(9, 0, 1); }));
    clock_->Set(T(9, 0, 1));
    {
      sync::MutexLock lock(&mu);
      ASSERT_TRUE(env::Env::Default()->AwaitFor(cv, [&] { return running; }, absl::Seconds(20)))
          << "the scheduled check did not start";
    }
    schedule.Stop();
    {
      sync::MutexLock lock(&mu);
      release = true;
      cv.SignalAll();
    }
    (void)cron_->Stop()->WaitForNotificationWithTimeout(absl::Seconds(20));
  }
  EXPECT_FALSE(cron_->Entry(kScheduledCheck).has_value());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(lines_.Messages().size(), 1u);
}

TEST(RandomFirstDelayTest, WithinThePeriod) {
  for (int i = 0; i < 100; ++i) {
    absl::Duration d = RandomFirstDelay(absl::Seconds(3));
    EXPECT_GE(d, absl::Seconds(1));
    EXPECT_LE(d, absl::Seconds(3));
  }
  EXPECT_EQ(RandomFirstDelay(absl::ZeroDuration()), absl::Seconds(1));
}

}  // namespace
}  // namespace dulm::service
