#include "watch/trigger.h"

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "platform/testing/manual_clock.h"
#include "platform/testing/test_env.h"
#include "platform/testing/wait.h"

namespace dulm::watch {
namespace {

// A stand-in for the agent's status: one check at a time, ended by the test.
struct FakeChecks {
  explicit FakeChecks(testing::ManualClock* clock) : clock(clock) {}

  testing::ManualClock* const clock;
  std::atomic<bool> running{false};
  std::atomic<int> started{0};
  std::atomic<int> attempts{0};
  std::atomic<bool> ending{false};
  std::atomic<int> ending_asked{0};
  std::atomic<int64_t> last_start_ns{0};  // on the wall clock
  std::atomic<int> full{0};               // of the checks started

  CheckTrigger::Hooks Hooks() {
    return {[this](app::CheckKind kind) {
              ++attempts;
              bool idle = false;
              if (!running.compare_exchange_strong(idle, true)) return false;
              last_start_ns = absl::ToUnixNanos(clock->Now());  // before the count the test waits on
              full += kind == app::CheckKind::kFull;
              ++started;
              return true;
            },
            [this] { return running.load(); },
            [this] {
              ++ending_asked;
              return ending.load();
            }};
  }
  absl::Time last_start() const { return absl::FromUnixNanos(last_start_ns); }
};

// The trigger's times pass only when the test moves the clock, so nothing here waits for them.
// Its draws are the test's: each start in the middle of its spread unless a test says other.
class CheckTriggerTest : public ::testing::Test {
 protected:
  CheckTriggerTest() {
    env_.SetDraw([this](int n) { return static_cast<int>(std::lround((draw_ + 1) / 2 * (n - 1))); });
  }

  std::unique_ptr<CheckTrigger> Start(absl::Duration pacing) {
    absl::StatusOr<std::unique_ptr<CheckTrigger>> t =
        CheckTrigger::Start(pacing, checks_.Hooks(), &env_);
    EXPECT_TRUE(t.ok()) << t.status();
    return t.ok() ? *std::move(t) : nullptr;
  }
  // Whether the trigger comes to wait `d` from now (its latest wait ends then).
  bool WaitsFor(absl::Duration d) {
    return testing::WaitFor([&] { return clock_.LastDeadline() == clock_.Now() + d; });
  }
  // Ends the running check while the trigger polls for its end; gives the end it sees.
  absl::Time EndCheck() {
    EXPECT_TRUE(WaitsFor(CheckTrigger::kPoll)) << "polls the running check";
    checks_.running = false;
    clock_.Advance(CheckTrigger::kPoll);
    return clock_.Now();
  }
  bool NoMoreStartsThan(int n) {
    return !testing::WaitFor([&] { return checks_.started > n; }, absl::Milliseconds(50));
  }

  testing::ManualClock clock_{absl::FromUnixSeconds(1'700'000'000)};
  testing::TestEnv env_{&clock_};
  std::atomic<double> draw_{0};  // where a start falls within its spread, -1 to 1
  FakeChecks checks_{&clock_};
};

TEST_F(CheckTriggerTest, ABurstGivesOneCheck) {
  auto trigger = Start(absl::ZeroDuration());
  ASSERT_NE(trigger, nullptr);
  // One of them asks for a full check: the check is full.
  for (int i = 0; i < 10; ++i) {
    trigger->Arm(i == 5 ? app::CheckKind::kFull : app::CheckKind::kPlanned);
  }
  ASSERT_TRUE(WaitsFor(CheckTrigger::kGather));
  EXPECT_EQ(0, checks_.started);
  clock_.Advance(CheckTrigger::kGather);
  ASSERT_TRUE(testing::WaitFor([&] { return checks_.started == 1; }));
  EXPECT_EQ(1, checks_.full);
  EndCheck();
  // Nothing armed since: no second check, however far the clock goes.
  clock_.Advance(absl::Hours(1));
  EXPECT_TRUE(NoMoreStartsThan(1));
  EXPECT_EQ(1, trigger->started());
  // The full one was had: the next is planned.
  trigger->Arm();
  ASSERT_TRUE(WaitsFor(CheckTrigger::kGather));
  clock_.Advance(CheckTrigger::kGather);
  ASSERT_TRUE(testing::WaitFor([&] { return checks_.started == 2; }));
  EXPECT_EQ(1, checks_.full);
}

TEST_F(CheckTriggerTest, ArmedDuringARunningCheckRunsOneMoreAfterItPacedFromItsEnd) {
  checks_.running = true;  // somebody else's check
  const absl::Duration pacing = absl::Minutes(1);
  auto trigger = Start(pacing);
  ASSERT_NE(trigger, nullptr);
  trigger->Arm();
  trigger->Arm();
  // Paced from the trigger's start; then it tries, finds the check running, and waits for
  // its end.
  ASSERT_TRUE(WaitsFor(pacing));
  clock_.Advance(pacing);
  ASSERT_TRUE(testing::WaitFor([&] { return checks_.attempts > 0; }));
  EXPECT_EQ(0, checks_.started);
  absl::Time end = EndCheck();
  ASSERT_TRUE(WaitsFor(pacing));
  EXPECT_EQ(0, checks_.started);
  clock_.Advance(pacing);
  ASSERT_TRUE(testing::WaitFor([&] { return checks_.started == 1; }));
  EXPECT_EQ(end + pacing, checks_.last_start());

  // Armed while its own check runs: one more, again paced from that check's end.
  trigger->Arm();
  end = EndCheck();
  ASSERT_TRUE(WaitsFor(pacing));
  clock_.Advance(pacing);
  ASSERT_TRUE(testing::WaitFor([&] { return checks_.started == 2; }));
  EXPECT_EQ(end + pacing, checks_.last_start());
}

// The trigger measures its waits on the monotonic clock: setting the wall clock an hour back
// neither holds the check back for that hour, nor does setting it forward start it early.
TEST_F(CheckTriggerTest, ASteppedWallClockNeitherStretchesNorCutsAWait) {
  const absl::Duration pacing = absl::Minutes(1);
  auto trigger = Start(pacing);
  ASSERT_NE(trigger, nullptr);
  int started = 0;
  for (absl::Duration step : {-absl::Hours(1), absl::Hours(1)}) {
    SCOPED_TRACE(absl::FormatDuration(step));
    trigger->Arm();
    ASSERT_TRUE(WaitsFor(pacing));
    clock_.StepWall(step);
    clock_.Advance(pacing - absl::Nanoseconds(1));
    EXPECT_TRUE(NoMoreStartsThan(started));
    clock_.Advance(absl::Nanoseconds(1));
    ASSERT_TRUE(testing::WaitFor([&] { return checks_.started == started + 1; }));
    ++started;
    EndCheck();
  }
}

TEST_F(CheckTriggerTest, NothingStartsWhileTheAgentEndsOrAfterStop) {
  checks_.ending = true;
  {
    auto trigger = Start(absl::ZeroDuration());
    ASSERT_NE(trigger, nullptr);
    trigger->Arm();
    ASSERT_TRUE(WaitsFor(CheckTrigger::kGather));
    clock_.Advance(CheckTrigger::kGather);
    ASSERT_TRUE(testing::WaitFor([&] { return checks_.ending_asked == 1; }));
    EXPECT_EQ(0, checks_.attempts);
  }
  checks_.ending = false;
  // The agent's first check runs as the trigger starts: the first watched one is paced from
  // the trigger's start.
  const absl::Duration pacing = absl::Minutes(5);
  const absl::Time begin = clock_.Now();
  auto paced = Start(pacing);
  ASSERT_NE(paced, nullptr);
  paced->Arm();
  ASSERT_TRUE(WaitsFor(pacing));
  clock_.Advance(pacing);
  ASSERT_TRUE(testing::WaitFor([&] { return checks_.started == 1; }));
  EXPECT_EQ(begin + pacing, checks_.last_start());
  EndCheck();
  paced->Arm();  // paced 5 minutes away: dropped when the trigger stops now
  ASSERT_TRUE(WaitsFor(pacing));
  paced.reset();
  EXPECT_EQ(1, checks_.started);
}

// Each row: a check armed by `path` ends with that outcome, and the pace that the next check
// waits (in units of the configured one). The cap at 1 hour is the pace's own
// (oa/pacing_test.cc).
TEST_F(CheckTriggerTest, ThePaceDoublesAfterAFailureOrARecreatedNameAndABrandNewNameResetsIt) {
  struct Step {
    std::string path;
    bool failed;
    std::vector<std::string> removed;
    int pace;
  };
  const std::vector<Step> steps = {
      {"/home/u/a.exe", true, {}, 2},                  // failed
      {"/home/u/b.exe", true, {}, 4},                  // failed again
      {"/home/u/c.exe", false, {"/home/u/c.exe"}, 1},  // a new name, a success
      {"/home/u/c.exe", false, {"/home/u/c.exe"}, 2},  // re-created after its removal
      {"/home/u/c.exe", false, {}, 4},                 // and again
      {"/home/u/c.exe", false, {}, 1},                 // not removed by the check before: new
      {"/home/u/d.exe", false, {"/home/u/d.exe"}, 1},  // a new name, a success
  };
  const absl::Duration base = absl::Seconds(1);
  auto trigger = Start(base);
  ASSERT_NE(trigger, nullptr);
  // The end of a check that is not the trigger's is not taken as one of its.
  trigger->CheckEnded({.upload_failed = true});
  absl::Duration pace = base;  // that the next check waits, from the end of the one before
  int started = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.path + (step.failed ? " failed" : ""));
    trigger->Arm(app::CheckKind::kPlanned, step.path);
    ASSERT_TRUE(WaitsFor(pace)) << clock_.LastDeadline() - clock_.Now();
    clock_.Advance(pace);
    ASSERT_TRUE(testing::WaitFor([&] { return checks_.started == started + 1; }));
    ++started;
    trigger->CheckEnded({.upload_failed = step.failed, .removed = step.removed});
    EndCheck();
    pace = step.pace * base;
  }
  trigger->Arm(app::CheckKind::kPlanned, "/home/u/e.exe");
  EXPECT_TRUE(WaitsFor(pace));
}

// So that a fleet armed at the same instant does not ask the server at once: armed when idle,
// a check starts at its draw's point of a window after the gathering time (20 % of the pace);
// armed just after a check ended (here: the agent's first, as the trigger starts), at its
// draw's point of the pace from that end, +-20 %.
TEST_F(CheckTriggerTest, TheDrawSpreadsAnArmedCheckOverItsWindowOrItsPace) {
  const absl::Duration pacing = absl::Minutes(1);
  struct Row {
    bool idle;  // no check ended within the pace
    double draw;
    absl::Duration wait;  // from the arming to the start
  };
  const std::vector<Row> rows = {
      {true, -1, CheckTrigger::kGather},
      {true, 0, CheckTrigger::kGather + absl::Seconds(6)},
      {true, 1, CheckTrigger::kGather + absl::Seconds(12)},
      {false, -1, absl::Seconds(48)},
      {false, 1, absl::Seconds(72)},
  };
  int started = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(absl::StrCat(row.idle ? "idle" : "just ended", ", draw ", row.draw));
    checks_.running = false;
    auto trigger = Start(pacing);
    ASSERT_NE(trigger, nullptr);
    if (row.idle) clock_.Advance(2 * pacing);
    draw_ = row.draw;
    trigger->Arm();
    ASSERT_TRUE(WaitsFor(row.wait)) << clock_.LastDeadline() - clock_.Now();
    clock_.Advance(row.wait - absl::Milliseconds(1));
    EXPECT_TRUE(NoMoreStartsThan(started));
    clock_.Advance(absl::Milliseconds(1));
    ASSERT_TRUE(testing::WaitFor([&] { return checks_.started == started + 1; }));
    ++started;
  }
}

}  // namespace
}  // namespace dulm::watch
