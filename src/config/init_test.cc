/*
 * Drives start-up against a temporary home: scheduler, choice of home path, log and token set-up,
 * file modes, closing the log, the exception guard and the session priority. The fixture gives
 * each test its own directory, but the Context, logger and scheduler are shared by the whole
 * process, so every test has to put the log output back. Tests that write records call Config
 * first, which connects the logger to the file and standard output, and then capture the
 * descriptors they compare. The priority test works in child processes, because a new session
 * would otherwise stay with the test runner.
 */
#include "config/init.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "config/config.h"
#include "gtest/gtest.h"
#include "platform/testing/child.h"
#include "platform/testing/fd_capture.h"
#include "platform/testing/files.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/test_env.h"
#include "sched/cron.h"
#include "utils/file.h"
#include "workpool/workpool.h"

namespace dulm::config {
namespace {

using dulm::testing::FdCapture;
using dulm::testing::ReadFile;
using dulm::testing::WriteFile;

class InitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    ::unsetenv("DULM_HOME");
    // The pool comes first because the scheduler that Init starts takes one of its workers for its
    // run loop.
    workpool::InitDefaultPool();
    Init();
  }
  void TearDown() override {
    // Closing puts the logger on a tee whose file side refuses every record, so the output is
    // reset after it; in the reverse order that tee would stay in place. The reset also matters
    // when no log was open and CloseLogFile returns early.
    CloseLogFile();
    Get().Log.SetOutput(nullptr);
    ::unsetenv("DULM_HOME");
  }
  dulm::testing::TempDir tmp_{"dulm-config"};
  std::string dir_;
};

TEST_F(InitTest, InitStartsTheScheduler) {
  sched::Cron* cron = Get().Cron;
  ASSERT_NE(nullptr, cron);
  Init();  // once only
  EXPECT_EQ(cron, Get().Cron);
  auto ran = std::make_shared<sched::Signal>();  // the job may run again before its removal
  std::shared_ptr<sched::Entry> entry =
      cron->AddFunc("@every 1s", [ran] { if (!ran->HasBeenNotified()) ran->Notify(); });
  ASSERT_NE(nullptr, entry);
  EXPECT_TRUE(ran->WaitForNotificationWithTimeout(absl::Seconds(30))) << "a job of the scheduler";
  cron->Remove(*entry);
}

TEST_F(InitTest, HomePathFromInvocation) {
  const std::string made = dir_ + "/agent";
  // The cut is always 14 bytes: "/agent-armhf-7" and "xdulm-amd64-v1" are both exactly that long,
  // so each leaves `made`. Order matters, since the third case creates the directory that the next
  // two find. The last case lacks its parent directory, so creation fails, yet the path is still
  // returned.
  const struct {
    std::string invocation;
    std::string home;
    std::string out;
  } kCases[] = {
      {"./abcdefghijk", "/tmp", ""},  // 13 bytes
      {"./abcdefghijkl", "", "创建目录异常 -> mkdir : no such file or directory\n"},  // 14 bytes
      {made + "/agent-armhf-7", made, "创建成功!\n"},
      {made + "/agent-armhf-7", made, ""},  // exists: nothing to create
      {made + "xdulm-amd64-v1", made, ""},  // a plain cut, not at a separator
      {dir_ + "/a/b/dulm-amd64-v1", dir_ + "/a/b",
       "创建目录异常 -> mkdir " + dir_ + "/a/b: no such file or directory\n"},
  };
  for (const auto& c : kCases) {
    FdCapture out(STDOUT_FILENO);
    EXPECT_EQ(c.home, HomePathFrom(c.invocation)) << c.invocation;
    EXPECT_EQ(c.out, out.Take()) << c.invocation;
  }
  EXPECT_TRUE(std::filesystem::is_directory(made));
}

TEST_F(InitTest, HomePathFromEnvironment) {
  ::setenv("DULM_HOME", "/srv/a", 1);
  FdCapture out(STDOUT_FILENO);
  EXPECT_EQ("/srv/a", HomePathFrom(dir_ + "/agent/agent-armhf-7"));
  EXPECT_EQ("", out.Take());
  // The variable is returned before any cut or creation, so the invocation path leaves no trace on
  // disk.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/agent"));
  ::setenv("DULM_HOME", "", 1);  // empty counts as unset
  EXPECT_EQ("/tmp", HomePathFrom("./abcdefghijk"));
}

TEST_F(InitTest, ConfigSetsPathsCapsAndOpensTheLogAndReadsTheToken) {
  // The second home ends in "/", which doubles the separator in the stored paths; the system
  // resolves both spellings to the same files, so the checks on disk can keep using dir_.
  for (const std::string& home : {dir_, dir_ + "/"}) {
    SCOPED_TRACE(home);
    std::filesystem::create_directories(dir_ + "/logs");
    std::filesystem::create_directories(dir_ + "/run");
    // With its line break `old` is exactly kLogFileMax bytes. The 11 bytes of "first line\n" push
    // the file over the limit, and dropping that one line brings it back to the limit.
    std::string old(utils::kLogFileMax - 1, 'o');
    old += "\n";
    WriteFile(dir_ + "/logs/dulm.log", "first line\n" + old);
    WriteFile(dir_ + "/logs/au", "tok.en\r\nsecond\n");

    Config(home);
    Context& c = Get();
    EXPECT_EQ(home, c.Home);
    EXPECT_EQ(home + "/logs/", c.LogDir);
    EXPECT_EQ(home + "/run/", c.RunDir);
    EXPECT_EQ(home + "/db/", c.DBDir);
    EXPECT_EQ(home + "/run/dulm.pid", c.PidFile);
    EXPECT_EQ("tok.en", c.Token.Get());
    EXPECT_GE(c.LogFile, 0);
    EXPECT_EQ(old, ReadFile(dir_ + "/logs/dulm.log"));  // the oldest line was cut

    FdCapture out(STDOUT_FILENO);
    Log().Info("Exit");
    std::string line = out.Take();
    EXPECT_NE(std::string::npos, line.find(" level=info msg=Exit\n"));
    // The file gets the same bytes as standard output, appended after the capped content.
    EXPECT_EQ(old + line, ReadFile(dir_ + "/logs/dulm.log"));
    // Config stores a new descriptor over LogFile, so each round closes its own before the next
    // one opens.
    CloseLogFile();
    std::filesystem::remove_all(dir_ + "/logs");
  }
}

TEST_F(InitTest, NewLogFileMode) {
  std::filesystem::create_directories(dir_ + "/logs");
  // A mask of 022 would let a 0644 file through, so the 0600 found below comes from the mode given
  // to open. The mask belongs to the whole process and is restored right after.
  mode_t old = ::umask(022);
  Config(dir_);
  ::umask(old);
  struct stat st;
  ASSERT_EQ(0, ::stat((dir_ + "/logs/dulm.log").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);  // it holds the paths of findings
  EXPECT_EQ("", Get().Token.Get());  // no token file
}

// A home made by an earlier version (0755 directories, 0644 files): after MakeHomePrivate, the
// directories are 0700, every file below them is its owner's alone, links are left as they are
// and what the agent makes later has no bits for others.
TEST_F(InitTest, MakeHomePrivateTakesGroupAndOthersOffWhatIsThere) {
  namespace fs = std::filesystem;
  for (const char* d : {"/logs", "/run", "/db/info.db", "/db/info.db.corrupt-1"}) {
    fs::create_directories(dir_ + d);
  }
  // Each `after` is `before` without the 077 bits: 0755 gives 0700, keeping the owner's execute
  // bit, and 0604 gives 0600. The files under db/ lie one level deeper than those in logs/ and
  // run/, which exercises the descent into subdirectories.
  const struct {
    const char* path;
    mode_t before;
    mode_t after;
  } kFiles[] = {
      {"/logs/dulm.log", 0644, 0600},
      {"/logs/au", 0640, 0600},
      {"/run/dulm.pid", 0644, 0600},
      {"/run/dulm.sock", 0666, 0600},
      {"/db/info.db/CURRENT", 0644, 0600},
      {"/db/info.db/000005.ldb", 0755, 0700},
      {"/db/info.db.corrupt-1/LOG", 0604, 0600},
  };
  for (const auto& f : kFiles) {
    WriteFile(dir_ + f.path, "x");
    // The mode is set explicitly because the one a new file gets depends on the current mask.
    ASSERT_EQ(0, ::chmod((dir_ + f.path).c_str(), f.before));
  }
  for (const char* d : {"", "/logs", "/run", "/db", "/db/info.db", "/db/info.db.corrupt-1"}) {
    ASSERT_EQ(0, ::chmod((dir_ + d).c_str(), 0755));
  }
  const std::string outside = dir_ + "/outside";
  WriteFile(outside, "not ours");
  ASSERT_EQ(0, ::chmod(outside.c_str(), 0644));
  fs::create_symlink(outside, dir_ + "/logs/link");

  // Config must run first: it fills the LogDir, RunDir and DBDir that MakeHomePrivate walks.
  Config(dir_);
  mode_t old = ::umask(022);
  ASSERT_TRUE(MakeHomePrivate().ok());
  auto mode = [&](const std::string& path) {
    struct stat st;
    // A path that cannot be examined yields 01, which equals no expected mode, so a missing file
    // fails its check.
    return ::lstat((dir_ + path).c_str(), &st) == 0 ? st.st_mode & 07777 : 01;
  };
  for (const auto& f : kFiles) EXPECT_EQ(f.after, mode(f.path)) << f.path;
  EXPECT_EQ(0700u, mode("/logs"));
  EXPECT_EQ(0700u, mode("/run"));
  EXPECT_EQ(0700u, mode("/db"));
  EXPECT_EQ(0700u, mode("/db/info.db"));
  EXPECT_EQ(0700u, mode("/db/info.db.corrupt-1"));
  EXPECT_EQ(0755u, mode("")) << "the home itself is the administrator's";
  EXPECT_EQ(0644u, mode("/outside")) << "a link is not followed";
  WriteFile(dir_ + "/run/new", "x");
  // The 022 mask set above has been replaced by the 077 that MakeHomePrivate leaves in force.
  EXPECT_EQ(0600u, mode("/run/new"));
  ::umask(old);
}

// Without logs/ the open fails and the tee has no file writer. Each record then ends in one
// complaint on standard error, and nothing reaches standard output either.
TEST_F(InitTest, MissingLogsDirectory) {
  Config(dir_);
  EXPECT_EQ(-1, Get().LogFile);
  FdCapture out(STDOUT_FILENO);
  FdCapture err(STDERR_FILENO);
  Log().Info("one");
  Log().Errorf("two %d", 2);
  EXPECT_EQ("Failed to write to log, invalid argument\nFailed to write to log, invalid argument\n",
            err.Take());
  EXPECT_EQ("", out.Take());
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/logs"));
}

TEST_F(InitTest, RecordsAfterCloseFail) {
  std::filesystem::create_directories(dir_ + "/logs");
  Config(dir_);
  CloseLogFile();
  EXPECT_EQ(-1, Get().LogFile);
  FdCapture out(STDOUT_FILENO);
  FdCapture err(STDERR_FILENO);
  Log().Info("late");
  EXPECT_EQ("Failed to write to log, write " + dir_ + "/logs/dulm.log: file already closed\n",
            err.Take());
  EXPECT_EQ("", out.Take());
}

TEST_F(InitTest, GuardLogsAndClosesTheLogFile) {
  std::filesystem::create_directories(dir_ + "/logs");
  Config(dir_);
  bool after = false;
  {
    FdCapture out(STDOUT_FILENO);
    // A body that returns normally leaves the log open, which the second call needs to write its
    // error record before closing the file.
    RunGuarded([] { Log().Info("before"); });
    RunGuarded([&] {
      throw std::runtime_error("index out of range");
      after = true;
    });
    (void)out.Take();
  }
  EXPECT_FALSE(after);
  EXPECT_EQ(-1, Get().LogFile);
  std::string log = ReadFile(dir_ + "/logs/dulm.log");
  // The first line break ends the "before" record, so the guard's record starts one byte later.
  size_t second = log.find('\n') + 1;
  EXPECT_NE(std::string::npos, log.find(" level=info msg=before\n"));
  std::string record = log.substr(second);
  EXPECT_NE(std::string::npos,
            record.find(" level=error msg=\"dulm recover err=index out of range, stack="))
      << record;
  // The message is quoted, so its final line break appears as a backslash and an "n", followed by
  // the closing quote and the record's real line break: four bytes. The breaks between stack
  // frames are escaped too, which leaves the single one counted below.
  EXPECT_EQ("\\n\"\n", record.substr(record.size() - 4));  // the message's own line break
  EXPECT_EQ(1, std::count(record.begin(), record.end(), '\n'));
}

// This process's autogroup as the kernel shows it ("/autogroup-N nice V"), or empty.
std::string AutogroupLine() {
  std::ifstream in("/proc/self/autogroup");
  std::string line;
  std::getline(in, line);
  return line;
}

TEST(LowerSessionPriorityTest, ASessionLeaderLowersItsOwnGroupAndNoOtherSessionIsTouched) {
  const std::string before = AutogroupLine();
  if (before.empty()) GTEST_SKIP() << "this kernel keeps no autogroups";
  // In the test's session, whose group ctest's processes share: the Env is not asked.
  dulm::testing::ChildOutcome shared = dulm::testing::RunInChild([] {
    dulm::testing::TestEnv env;
    LowerSessionPriority(&env);
    return std::to_string(env.AutogroupNiceCalls().size()) + " calls";
  });
  EXPECT_EQ(shared.output, "0 calls");
  // A session of its own, as a service and the background relaunch have: its group goes to 19,
  // through the Env, and for real with the default one.
  dulm::testing::ChildOutcome own = dulm::testing::RunInChild([] {
    if (::setsid() < 0) return std::string("setsid failed");
    dulm::testing::TestEnv env;
    LowerSessionPriority(&env);
    std::string calls;
    for (int nice : env.AutogroupNiceCalls()) calls += std::to_string(nice) + " ";
    const std::string old = AutogroupLine();
    LowerSessionPriority();
    const std::string now = AutogroupLine();
    // Cutting at the first space drops the group's number, which differs between runs, and keeps "
    // nice 0". That leading space causes the double spaces in the expected text.
    return calls + "| " + old.substr(old.find(' ')) + " -> " + now.substr(now.find(' '));
  });
  EXPECT_EQ(own.output, "19 |  nice 0 ->  nice 19");
  EXPECT_EQ(AutogroupLine(), before);
}

}  // namespace
}  // namespace dulm::config
