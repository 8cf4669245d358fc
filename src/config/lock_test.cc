#include "config/lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "config/config.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/testing/files.h"
#include "platform/testing/temp_dir.h"
#include "sched/cron.h"
#include "sched/everydelay.h"

namespace dulm::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A home directory with a run directory, set into the runtime context.
class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    home_ = tmp_.path();
    std::filesystem::create_directory(home_ + "/run");
    Context& c = Get();
    c.Home = home_;
    c.RunDir = home_ + "/run/";
    c.PidFile = c.RunDir + "dulm.pid";
    c.Port = 0;
    Log().SetLevel(log::Level::kInfo);
  }
  void TearDown() override {
    for (pid_t p : {sleeper_, holder_}) {
      if (p <= 0) continue;
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }

  void Write(const std::string& name, const std::string& text) {
    dulm::testing::WriteFile(Get().RunDir + name, text);
  }
  std::string Read(const std::string& name) { return dulm::testing::ReadFile(Get().RunDir + name); }
  // A process that runs until the test ends.
  pid_t Sleeper() {
    sleeper_ = ::fork();
    if (sleeper_ == 0) {
      for (;;) ::pause();
    }
    return sleeper_;
  }
  // Another process that holds the instance lock until the test ends.
  void HoldLock() {
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    holder_ = ::fork();
    if (holder_ == 0) {
      int fd = ::open((Get().RunDir + "dulm.lock").c_str(), O_RDWR | O_CREAT, 0644);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      (void)!::write(ready[1], "x", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(1, ::read(ready[0], &c, 1)) << "the lock taken by the other process";
    ::close(ready[0]);
  }
  // A process id that no process has any more.
  pid_t Ended() {
    pid_t p = ::fork();
    if (p == 0) ::_exit(0);
    ::waitpid(p, nullptr, 0);
    return p;
  }
  // What CheckStatus logs when it returns.
  std::string CheckAndCapture() {
    ::testing::internal::CaptureStderr();
    CheckStatus();
    return ::testing::internal::GetCapturedStderr();
  }

  dulm::testing::TempDir tmp_{"dulm-lock"};
  std::string home_;
  pid_t sleeper_ = -1;
  pid_t holder_ = -1;
};

using LockDeathTest = LockTest;

TEST_F(LockDeathTest, AnotherRunningAgentEndsTheProcess) {
  Write("dulm.pid", std::to_string(Sleeper()) + "\n");
  EXPECT_EXIT(CheckStatus(), ::testing::ExitedWithCode(1), "level=info msg=\"Exit:[0-9]+\"\n");
}

TEST_F(LockDeathTest, PidFilesThatDoNotParseEndTheProcess) {
  const struct {
    std::string content;
    std::string line;
  } kCases[] = {
      {"abc", R"(msg="pid_old: \[97 98 99\], err: parsing \\"abc\\": invalid syntax")"},
      {"", R"(msg="pid_old: \[\], err: parsing \\"\\": invalid syntax")"},
      {"12 34\n", R"(msg="pid_old: \[49 50 32 51 52 10\], err: parsing \\"12 34\\": invalid)"},
      {"2147483648", R"(msg="pid_old: \[50 49 52 55 52 56 51 54 52 56\], err: parsing \\"2147483648\\": value out of range")"},
      {"+", R"(msg="pid_old: \[43\], err: parsing \\"\+\\": invalid syntax")"},
  };
  for (const auto& c : kCases) {
    Write("dulm.pid", c.content);
    EXPECT_EXIT(CheckStatus(), ::testing::ExitedWithCode(1), "level=error " + c.line)
        << c.content;
  }
}

TEST_F(LockDeathTest, PortFileWithAnotherPortEndsTheProcess) {
  Write("dulm.sock", "51234");
  Get().Port = 50042;
  EXPECT_EXIT(CheckStatus(), ::testing::ExitedWithCode(1),
              R"(level=info msg="Exit: file: 51234, port: 50042")");
}

TEST_F(LockTest, PassingStatesReturn) {
  const struct {
    const char* what;
    std::string pid_file;  // empty: none
    std::string port_file;  // empty: none
    int32_t port;
  } kCases[] = {
      {"no files", "", "", 0},
      {"own id", std::to_string(::getpid()), "", 0},
      {"own id, spaces and line end", " \t" + std::to_string(::getpid()) + "\r\n", "", 0},
      {"an ended process", std::to_string(Ended()), "", 0},
      {"id not positive", "0", "", 0},
      {"negative id", "-5", "", 0},
      {"own port and a line end", "", "50042\n", 50042},
      {"port file before the port is drawn", "", "51234", 0},
      {"port contained in the text", "", "x50042y", 50042},
  };
  for (const auto& c : kCases) {
    std::filesystem::remove(Get().RunDir + "dulm.pid");
    std::filesystem::remove(Get().RunDir + "dulm.sock");
    if (!c.pid_file.empty()) Write("dulm.pid", c.pid_file);
    if (!c.port_file.empty()) Write("dulm.sock", c.port_file);
    Get().Port = c.port;
    EXPECT_THAT(CheckAndCapture(), Not(HasSubstr("Exit"))) << c.what;
  }
}

// Run files that exist but cannot be read tell nothing about another agent: the check returns
// and the process goes on, whatever the other file says.
TEST_F(LockDeathTest, UnreadableRunFilesAreLeftToTheNextCheck) {
  const std::string other = std::to_string(Sleeper());
  const struct {
    const char* what;
    bool port_dir, pid_dir, out_of_descriptors;
  } kCases[] = {
      {"port file a directory", true, false, false},
      {"pid file a directory", false, true, false},
      {"no descriptor left", false, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(Get().RunDir + "dulm.pid");
    std::filesystem::remove_all(Get().RunDir + "dulm.sock");
    // Otherwise either file would end the process: another port, another running agent.
    if (c.port_dir) {
      std::filesystem::create_directory(Get().RunDir + "dulm.sock");
      Write("dulm.pid", std::to_string(::getpid()));
    } else {
      Write("dulm.sock", "51234");
    }
    if (c.pid_dir) {
      std::filesystem::create_directory(Get().RunDir + "dulm.pid");
    } else if (!c.port_dir) {
      Write("dulm.pid", other);
    }
    Get().Port = c.pid_dir ? 51234 : 50042;
    auto check = [&] {
      if (c.out_of_descriptors) {
        // Every descriptor up to a low limit taken, as idle connections would.
        struct rlimit files = {64, 64};
        ::setrlimit(RLIMIT_NOFILE, &files);
        while (::open("/dev/null", O_RDONLY) >= 0) {
        }
      }
      // Without a descriptor the sanitizers cannot check the logger's calls, so there the
      // test looks at the outcome alone: a record of "Exit" would fail it all the same.
      if (!c.out_of_descriptors) Log().SetLevel(log::Level::kTrace);
      CheckStatus();
      std::_Exit(7);
    };
    EXPECT_EXIT(check(), ::testing::ExitedWithCode(7),
                c.out_of_descriptors ? "^$" : "msg=\"dulm instance check: read [^\n]*\"\n");
  }
}

TEST_F(LockTest, TraceLinesShowTheProcessAndWhetherItRuns) {
  Log().SetLevel(log::Level::kTrace);
  Write("dulm.pid", std::to_string(::getpid()));
  std::string out = CheckAndCapture();
  EXPECT_THAT(out, HasSubstr("level=trace msg=\"dulm process: &{" + std::to_string(::getpid())));
  EXPECT_THAT(out, HasSubstr("}, err: <nil>\""));
  EXPECT_THAT(out, HasSubstr("level=trace msg=\"dulm isRunning: true, err: <nil>\""));

  Write("dulm.pid", "-5");
  out = CheckAndCapture();
  EXPECT_THAT(out, HasSubstr("msg=\"dulm process: <nil>, err: invalid pid -5\""));
  EXPECT_THAT(out, Not(HasSubstr("isRunning")));
}

TEST_F(LockTest, LockSchedulesTheCheckAndWritesTheOwnId) {
  std::unique_ptr<sched::Cron> cron = sched::New();
  Get().Cron = cron.get();
  Write("dulm.pid", std::to_string(Ended()) + "\n");  // left by an agent that has ended
  Lock();
  EXPECT_EQ(std::to_string(::getpid()), Read("dulm.pid"));
  std::vector<sched::Entry> entries = cron->Entries();
  ASSERT_EQ(1u, entries.size());
  auto* every = dynamic_cast<sched::ConstantDelaySchedule*>(entries[0].Schedule.get());
  ASSERT_NE(nullptr, every);
  EXPECT_EQ(absl::Seconds(5), every->Delay);
  Get().Cron = nullptr;
}

// The lock decides at start: held by another process, the start is the second agent's and ends
// whatever the pid file holds, which is left alone.
TEST_F(LockDeathTest, LockHeldByAnotherProcessEndsTheStart) {
  std::unique_ptr<sched::Cron> cron = sched::New();
  Get().Cron = cron.get();
  HoldLock();
  const std::string ended = std::to_string(Ended());
  Write("dulm.pid", ended);
  EXPECT_EXIT(Lock(), ::testing::ExitedWithCode(1), "level=info msg=\"Exit:[0-9]+\"\n");
  EXPECT_EQ(ended, Read("dulm.pid"));
  Get().Cron = nullptr;
}

// Taken, the lock makes this the only agent: a pid file naming another running process (a
// reused id) or holding no number no longer refuses the start, and gets the own id. The lock's
// descriptor is close-on-exec, so that no program the agent starts holds it.
TEST_F(LockDeathTest, TakenLockOverridesWhateverThePidFileHolds) {
  std::unique_ptr<sched::Cron> cron = sched::New();
  Get().Cron = cron.get();
  for (const std::string& pid_file : {std::to_string(Sleeper()), std::string("1"),
                                      std::string("abc")}) {
    SCOPED_TRACE(pid_file);
    Write("dulm.pid", pid_file);
    auto start = [&] {
      Lock();
      if (Read("dulm.pid") != std::to_string(::getpid())) std::_Exit(3);
      for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec).filename() != "dulm.lock") continue;
        int flags = ::fcntl(std::stoi(e.path().filename().string()), F_GETFD);
        std::_Exit(flags >= 0 && (flags & FD_CLOEXEC) ? 0 : 4);
      }
      std::_Exit(5);  // no descriptor on the lock file
    };
    EXPECT_EXIT(start(), ::testing::ExitedWithCode(0), "");
  }
  Get().Cron = nullptr;
}

// dulmctl's probe tells whether an agent holds the lock; an agent that starts while a probe
// holds its shared lock for an instant still takes the lock, rather than taking the probe for
// another agent.
TEST_F(LockDeathTest, ProbeTellsTheHolderAndAStartWaitsOutAProbe) {
  EXPECT_EQ(false, InstanceRunning(Get().RunDir).value_or(true)) << "no lock file";
  {
    // A probe in another process, holding the shared lock for 10 ms.
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    const pid_t probe = ::fork();
    if (probe == 0) {
      int fd = ::open((Get().RunDir + "dulm.lock").c_str(), O_RDWR | O_CREAT, 0644);
      if (fd < 0 || ::flock(fd, LOCK_SH) != 0) ::_exit(1);
      (void)!::write(ready[1], "x", 1);
      ::usleep(10000);
      ::_exit(0);
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(1, ::read(ready[0], &c, 1));
    ::close(ready[0]);
    std::unique_ptr<sched::Cron> cron = sched::New();
    Get().Cron = cron.get();
    EXPECT_EXIT(
        {
          Lock();
          std::_Exit(Read("dulm.pid") == std::to_string(::getpid()) ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
    Get().Cron = nullptr;
    ::waitpid(probe, nullptr, 0);
  }
  EXPECT_EQ(false, InstanceRunning(Get().RunDir).value_or(true)) << "the lock went with its holder";
  HoldLock();
  EXPECT_EQ(true, InstanceRunning(Get().RunDir).value_or(false));
}

// A lock file that cannot be opened leaves the decision to the files, as without a lock.
TEST_F(LockDeathTest, LockFileThatCannotBeOpenedLetsThePidFileDecide) {
  std::unique_ptr<sched::Cron> cron = sched::New();
  Get().Cron = cron.get();
  std::filesystem::create_directory(Get().RunDir + "dulm.lock");
  std::string other = std::to_string(Sleeper());
  Write("dulm.pid", other);
  EXPECT_EXIT(Lock(), ::testing::ExitedWithCode(1),
              "level=error msg=\"dulm lock: open [^\"]*dulm.lock: is a directory\"\n"
              ".*level=info msg=\"Exit:[0-9]+\"\n");
  EXPECT_EQ(other, Read("dulm.pid"));
  Get().Cron = nullptr;
}

}  // namespace
}  // namespace dulm::config
