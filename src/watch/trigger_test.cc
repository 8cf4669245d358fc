#include "watch/trigger.h"

#include <atomic>
#include <vector>

#include "gtest/gtest.h"
#include "platform/testing/wait.h"

namespace dulm::watch {
namespace {

// A stand-in for the agent's status: one check at a time, ended by the test.
struct FakeChecks {
  std::atomic<bool> running{false};
  std::atomic<int> started{0};
  std::atomic<int> attempts{0};
  std::atomic<bool> ending{false};
  std::atomic<int64_t> last_start_ns{0};
  std::atomic<int> full{0};  // of the checks started

  CheckTrigger::Hooks Hooks() {
    return {[this](app::CheckKind kind) {
              ++attempts;
              bool idle = false;
              if (!running.compare_exchange_strong(idle, true)) return false;
              last_start_ns = absl::ToUnixNanos(absl::Now());  // before the count the test waits on
              full += kind == app::CheckKind::kFull;
              ++started;
              return true;
            },
            [this] { return running.load(); }, [this] { return ending.load(); }};
  }
};

TEST(CheckTriggerTest, ABurstGivesOneCheck) {
  FakeChecks checks;
  auto trigger = CheckTrigger::Start(absl::ZeroDuration(), checks.Hooks());
  ASSERT_TRUE(trigger.ok());
  // One of them asks for a full check: the check is full.
  for (int i = 0; i < 10; ++i) {
    (*trigger)->Arm(i == 5 ? app::CheckKind::kFull : app::CheckKind::kPlanned);
  }
  ASSERT_TRUE(testing::WaitFor([&] { return checks.started == 1; }));
  EXPECT_EQ(1, checks.full);
  checks.running = false;
  // Nothing armed since: no second check, however long we look.
  EXPECT_FALSE(testing::WaitFor([&] { return checks.started > 1; }, absl::Milliseconds(300)));
  EXPECT_EQ(1, (*trigger)->started());
  // The full one was had: the next is planned.
  (*trigger)->Arm();
  ASSERT_TRUE(testing::WaitFor([&] { return checks.started == 2; }));
  EXPECT_EQ(1, checks.full);
  checks.running = false;
}

TEST(CheckTriggerTest, ArmedDuringARunningCheckRunsOneMoreAfterItPacedFromItsEnd) {
  FakeChecks checks;
  checks.running = true;  // somebody else's check
  const absl::Duration pacing = absl::Milliseconds(200);
  auto trigger = CheckTrigger::Start(pacing, checks.Hooks());
  ASSERT_TRUE(trigger.ok());
  (*trigger)->Arm();
  (*trigger)->Arm();
  // It tried, found the check running, and waits for its end.
  ASSERT_TRUE(testing::WaitFor([&] { return checks.attempts > 0; }));
  EXPECT_EQ(0, checks.started);
  absl::Time end = absl::Now();
  checks.running = false;
  ASSERT_TRUE(testing::WaitFor([&] { return checks.started == 1; }));
  EXPECT_GE(absl::FromUnixNanos(checks.last_start_ns), end + pacing);

  // Armed while its own check runs: one more, again paced from that check's end.
  (*trigger)->Arm();
  end = absl::Now();
  checks.running = false;
  ASSERT_TRUE(testing::WaitFor([&] { return checks.started == 2; }));
  EXPECT_GE(absl::FromUnixNanos(checks.last_start_ns), end + pacing);
  checks.running = false;
}

TEST(CheckTriggerTest, NothingStartsWhileTheAgentEndsOrAfterStop) {
  FakeChecks checks;
  checks.ending = true;
  auto trigger = CheckTrigger::Start(absl::ZeroDuration(), checks.Hooks());
  ASSERT_TRUE(trigger.ok());
  (*trigger)->Arm();
  EXPECT_FALSE(testing::WaitFor([&] { return checks.started > 0; }, absl::Milliseconds(200)));
  checks.ending = false;
  {
    // The agent's first check runs as the trigger starts: the first watched one is paced from
    // the trigger's start.
    const absl::Duration pacing = absl::Milliseconds(300);
    const absl::Time begin = absl::Now();
    auto paced = CheckTrigger::Start(pacing, checks.Hooks());
    ASSERT_TRUE(paced.ok());
    (*paced)->Arm();
    ASSERT_TRUE(testing::WaitFor([&] { return checks.started == 1; }));
    EXPECT_GE(absl::FromUnixNanos(checks.last_start_ns), begin + pacing);
    checks.running = false;
    (*paced)->Arm();  // paced 300 ms away: dropped when the trigger stops now
  }
  EXPECT_EQ(1, checks.started);
}

}  // namespace
}  // namespace dulm::watch
