// ServeAgent in this process: a check of the test's own, a scheduler on a clock that the test
// moves, and the watch on a tmpfs of the test's own in a private mount namespace.

#include "service/agent.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/civil_time.h"
#include "config/blacklist.h"
#include "config/config.h"
#include "gtest/gtest.h"
#include "http/test_client.h"
#include "http/test_support.h"
#include "platform/testing/files.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/manual_clock.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/test_env.h"
#include "service/check_schedule.h"
#include "workpool/workpool.h"

namespace dulm::service {
namespace {

using http::testing::WaitFor;

const absl::Time kStart =
    absl::FromCivil(absl::CivilSecond(2026, 12, 30, 9, 0, 0), absl::UTCTimeZone());

class ServeAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (fanotify, mount)";
    ASSERT_EQ(0, ::unshare(CLONE_NEWNS)) << std::strerror(errno);
    ASSERT_EQ(0, ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr));
    ASSERT_EQ(0, ::mount("tmpfs", watched_.path().c_str(), "tmpfs", 0, "size=1m"));
    // The watch's mount table: the tmpfs alone (with its device, by which the watch knows it),
    // so that no change elsewhere on the machine reaches it.
    struct stat st;
    ASSERT_EQ(0, ::stat(watched_.path().c_str(), &st));
    dulm::testing::WriteFile(home_.path() + "/mountinfo",
                             "40 1 " + std::to_string(major(st.st_dev)) + ":" +
                                 std::to_string(minor(st.st_dev)) + " / " + watched_.path() +
                                 " rw - tmpfs tmpfs rw\n");
    workpool::InitDefaultPool();
    ASSERT_TRUE(store_.opened().ok()) << store_.opened();
    config::Context& c = config::Get();
    c.RunDir = home_.run_dir();
    c.Status.store(config::StatusIdle);
    auto black = std::make_shared<config::BlackList>();
    black->Success = true;
    black->QueryDiskIllegalSoftware.Rows = {{"Tool", "injected.bad", "false"}};
    c.Black.Set(black);
    cron_->Start();

    const uint16_t port = http::testing::FreePort();
    ASSERT_NE(0, port);
    env_.SetDraw([port](int) { return port - 50000; });
    options_.env = &env_;
    env_.SetFsRoot(watched_.path());  // the watch's paths below the tmpfs, as a walk sees them
    options_.check = [this](const app::CheckAsk&, oa::CheckOutcome*) {
      checks_.fetch_add(1);
      return absl::OkStatus();
    };
    options_.control.companion_host = "127.0.0.1";
    options_.control.companion_port = http::testing::FreePort(20000, 29999);  // refused
    options_.control.shutdown = &shutdown_;
    config::Settings settings = config::BuildDefaults();
    settings.check_period = absl::Minutes(1);
    settings.event_check_interval = absl::Milliseconds(100);
    options_.configuration = std::make_shared<config::Configuration>(settings, "");
    options_.cron = cron_.get();
    options_.mount_info = home_.path() + "/mountinfo";
  }

  void TearDown() override {
    if (serving_.joinable()) {
      EXPECT_TRUE(WaitFor([&] {
        shutdown_.Now();
        return returned_.load();
      })) << "ServeAgent did not return";
      serving_.join();
    }
    EXPECT_TRUE(store_.WaitForChecks()) << "a check still runs";
    (void)cron_->Stop()->WaitForNotificationWithTimeout(absl::Seconds(20));
    config::Get().Black.Set(nullptr);
    if (::geteuid() == 0) (void)::umount2(watched_.path().c_str(), MNT_DETACH);
  }

  bool Logged(const std::string& message) {
    const std::vector<std::string> messages = log_.Messages("info");
    return std::find(messages.begin(), messages.end(), message) != messages.end();
  }

  http::testing::TempHome home_;
  dulm::testing::TempDir watched_{"dulm-agent-watch"};
  http::testing::CheckStore store_{home_.path() + "/db"};
  dulm::testing::LogCapture log_{&config::Log()};
  dulm::testing::TestEnv env_;  // its draw is the test's
  dulm::testing::ManualClock clock_{kStart};  // the scheduler's
  std::unique_ptr<sched::Cron> cron_ = sched::New({sched::WithEnv(&clock_),
                                                   sched::WithLocation(absl::UTCTimeZone())});
  http::Shutdown shutdown_;
  AgentOptions options_;
  std::atomic<int> checks_{0};
  std::thread serving_;
  std::atomic<bool> returned_{false};
};

// The check given in the options is the one that every way of starting a check runs: the
// first check, a scheduled check and a watched check.
TEST_F(ServeAgentTest, TheScheduleAndTheWatchRunTheCheckOfTheOptions) {
  serving_ = std::thread([this] {
    ServeAgent(options_);
    returned_.store(true);
  });
  ASSERT_TRUE(WaitFor([&] { return checks_.load() == 1; })) << "the first check";

  // The first scheduled check, due within the first period.
  absl::Time due;
  ASSERT_TRUE(WaitFor([&] {
    std::optional<sched::Entry> e = cron_->Entry(kScheduledCheck);
    if (!e || e->Next.IsZero()) return false;
    due = e->Next.instant;
    return true;
  }));
  EXPECT_LE(due, kStart + absl::Minutes(1));
  clock_.Set(due);
  ASSERT_TRUE(WaitFor([&] {
    const std::vector<std::string> messages = log_.Messages("info");
    return std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
      return m.rfind("scheduled check: done next=", 0) == 0;
    });
  })) << "the scheduled check";
  EXPECT_EQ(2, checks_.load());

  ASSERT_TRUE(WaitFor([&] { return Logged("file-system watch on [" + watched_.path() + "]"); }))
      << "the watch";
  // Another process's new name; the watch passes over the agent's own.
  ASSERT_EQ(0, http::testing::RunProgram({"/usr/bin/touch", watched_.path() + "/injected.bad"},
                                         "/dev/null", "", absl::Seconds(10)));
  ASSERT_TRUE(WaitFor([&] { return checks_.load() == 3; })) << "the watched check";
  EXPECT_TRUE(Logged("check armed by injected.bad"));
}

// A program that puts the file back each time the check removed it: the watch's checks say
// what they removed, so the check that the file's return arms doubles the pace; and every
// check the watch arms is asked as one (the first check is not). On the trigger's clock, which
// only the test moves.
TEST_F(ServeAgentTest, AFilePutBackAfterItsRemovalDoublesThePaceOfTheWatchedChecks) {
  testing::ManualClock clock(kStart);
  dulm::testing::TestEnv env(&clock);
  env.SetDraw([this](int n) { return env_.Draw(n); });
  env.SetFsRoot(watched_.path());
  options_.env = &env;
  const std::string file = watched_.path() + "/injected.bad";
  std::atomic<int> armed{0};
  options_.check = [&](const app::CheckAsk& ask, oa::CheckOutcome* outcome) {
    armed += ask.armed;
    if (ask.armed && ::unlink(file.c_str()) == 0) outcome->removed = {"/injected.bad"};
    checks_.fetch_add(1);
    return absl::OkStatus();
  };
  serving_ = std::thread([this] {
    ServeAgent(options_);
    returned_.store(true);
  });
  ASSERT_TRUE(WaitFor([&] { return checks_.load() == 1; })) << "the first check";
  ASSERT_TRUE(WaitFor([&] { return Logged("file-system watch on [" + watched_.path() + "]"); }))
      << "the watch";
  const absl::Duration base = absl::Milliseconds(100);
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(0, http::testing::RunProgram({"/usr/bin/touch", file}, "/dev/null", "",
                                           absl::Seconds(10)));
    // The trigger waits out the pace (the first round: from its start), then starts the check.
    ASSERT_TRUE(WaitFor([&] {
      if (clock.LastDeadline() > clock.Now()) clock.Advance(clock.LastDeadline() - clock.Now());
      return checks_.load() == round + 1;
    }));
    ASSERT_TRUE(WaitFor([&] { return config::Get().Status.load() == config::StatusIdle; }));
  }
  EXPECT_EQ(3, armed.load());
  // The first round's name was new; each return after a removal doubled the pace.
  ASSERT_TRUE(WaitFor([&] { return Logged("event checks: pace 400ms"); })) << "the pace";
  EXPECT_TRUE(Logged("event checks: pace 200ms"));
  EXPECT_FALSE(Logged("event checks: pace " + absl::FormatDuration(base)));
}

}  // namespace
}  // namespace dulm::service
