#include "daemon/daemon.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "daemon/attr_default.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/testing/files.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/wait.h"

namespace dulm::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A child script that writes what it sees of itself to $1 (atomically, via a rename), then
// ends: its generation variable, whether it leads its session, its terminal, where its three
// streams point, and its remaining arguments.
constexpr char kReport[] = R"sh(
out="$1"; shift
fd0=$(readlink /proc/$$/fd/0); fd1=$(readlink /proc/$$/fd/1); fd2=$(readlink /proc/$$/fd/2)
read -r pid comm state ppid pgrp session tty rest < /proc/$$/stat
{
  echo "idx=${XW_DAEMON_IDX-unset}"
  echo "session_leader=$([ "$session" = "$$" ] && echo yes || echo no)"
  echo "tty_nr=$tty"
  echo "fd50=$(readlink /proc/$$/fd/50 || echo closed)"
  echo "fd0=$fd0"
  echo "fd1=$fd1"
  echo "fd2=$fd2"
  for a in "$@"; do echo "arg=$a"; done
  echo "env_count_idx=$(env | grep -c '^XW_DAEMON_IDX=')"
} > "$out.tmp" 2>/dev/null
echo "child stdout"
echo "child stderr" >&2
mv "$out.tmp" "$out"
)sh";

using dulm::testing::ReadFile;
using dulm::testing::TempDir;
using dulm::testing::WaitFor;

std::vector<std::string> ScriptArgs(const std::string& report, std::vector<std::string> extra) {
  std::vector<std::string> args = {"/bin/sh", "-c", kReport, "sh", report};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST(AttrDefaultTest, GenerationParsing) {
  const struct {
    const char* value;  // nullptr: unset
    int want;
  } kCases[] = {{nullptr, 0}, {"", 0}, {"abc", 0}, {"1", 1}, {"+2", 2}, {"-3", -3},
                {" 1", 0},    {"1 ", 0}, {"1x", 0}, {"99999999999", 0}};
  for (const auto& c : kCases) {
    if (c.value == nullptr) {
      ::unsetenv(kEnvName);
    } else {
      ::setenv(kEnvName, c.value, 1);
    }
    EXPECT_EQ(c.want, ReadGeneration()) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv(kEnvName);
}

TEST(AttrDefaultTest, WithEntryPlacesTheEntryLastAndKeepsOneValuePerName) {
  EXPECT_THAT(WithEntry({"A=1", "XW_DAEMON_IDX=abc", "B=2", "A=3"}, kEnvName, "1"),
              ElementsAre("B=2", "A=3", "XW_DAEMON_IDX=1"));
  EXPECT_THAT(WithEntry({}, kEnvName, "1"), ElementsAre("XW_DAEMON_IDX=1"));
}

TEST(AttrDefaultTest, OwnArgsIsTheCommandLine) {
  std::vector<std::string> args = OwnArgs();
  ASSERT_FALSE(args.empty());
  EXPECT_THAT(args[0], HasSubstr("daemon_test"));
}

// The first relaunch of a process, with the parent ending: run in a forked copy of the test, whose
// call counter is still zero since this test makes no other call, so the exit can be observed.
TEST(BackgroundDeathTest, FirstRelaunchDetachesTheChildAndEndsTheParent) {
  TempDir dir;
  std::string report = dir / "report";
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "XW_DAEMON_IDX=abc"};
  // A descriptor without close-on-exec in the parent must not reach the child.
  EXPECT_EXIT(::dup2(::open("/dev/null", O_RDONLY), 50);
              (void)Background("", true,
                               ScriptArgs(report, {"-service", "run", "-config", "/srv/a b"}), env),
              ::testing::ExitedWithCode(0),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]+ : 启动子进程成功: -> "
              "[0-9]+ \n \n$");
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(report); })) << "no report";
  EXPECT_EQ(
      "idx=1\n"
      "session_leader=yes\n"
      "tty_nr=0\n"
      "fd50=closed\n"
      "fd0=/dev/null\nfd1=/dev/null\nfd2=/dev/null\n"
      "arg=-service\narg=run\narg=-config\narg=/srv/a b\n"
      "env_count_idx=1\n",
      ReadFile(report));
}

TEST(BackgroundTest, LogFileTakesBothStreamsAndIsAppended) {
  ::unsetenv(kEnvName);
  TempDir dir;
  std::string log = dir / "child.log";
  std::ofstream(log) << "before\n";
  absl::StatusOr<std::optional<Child>> child =
      Background(log, false, ScriptArgs(dir / "report", {}), std::vector<std::string>{});
  ASSERT_TRUE(child.ok()) << child.status();
  ASSERT_TRUE(child->has_value());
  EXPECT_GT((*child)->Pid, 0);
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(dir / "report"); })) << "no report";
  const std::string got = ReadFile(dir / "report");
  EXPECT_THAT(got, HasSubstr("fd0=/dev/null\n"));
  EXPECT_THAT(got, HasSubstr("fd1=" + log + "\nfd2=" + log + "\n"));
  int status = 0;
  ASSERT_EQ((*child)->Pid, ::waitpid((*child)->Pid, &status, 0));
  EXPECT_EQ("before\nchild stdout\nchild stderr\n", ReadFile(log));

  // A log file that does not exist yet is created 0666 (before the file-creation mask).
  std::string fresh = dir / "fresh.log";
  mode_t saved = ::umask(0);
  child = Background(fresh, false, {{"/bin/true"}}, std::vector<std::string>{});
  ::umask(saved);
  ASSERT_TRUE(child.ok()) << child.status();
  ASSERT_EQ((*child)->Pid, ::waitpid((*child)->Pid, &status, 0));
  EXPECT_EQ(std::filesystem::perms(0666), std::filesystem::status(fresh).permissions());
}

TEST(BackgroundTest, RelaunchedChildDoesNotRelaunch) {
  TempDir dir;
  ::setenv(kEnvName, "1000000", 1);
  ::testing::internal::CaptureStderr();
  absl::StatusOr<std::optional<Child>> child =
      Background("", true, ScriptArgs(dir / "report", {}), std::nullopt);
  std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv(kEnvName);
  ASSERT_TRUE(child.ok());
  EXPECT_FALSE(child->has_value());
  EXPECT_EQ("", err);
  EXPECT_FALSE(std::filesystem::exists(dir / "report"));
}

TEST(BackgroundTest, StartFailuresAreReportedAndReturned) {
  ::unsetenv(kEnvName);
  TempDir dir;
  const struct {
    std::vector<std::string> args;
    std::string log;
    std::string line;  // after the time prefix and the pid
    std::string error;
  } kCases[] = {
      {{""}, "", " 启动子进程失败: fork/exec : no such file or directory\n",
       "fork/exec : no such file or directory"},
      {{dir / "missing"}, "", " 启动子进程失败: fork/exec " + (dir / "missing") +
                                  ": no such file or directory\n",
       "fork/exec " + (dir / "missing") + ": no such file or directory"},
      {{"/bin/true"}, dir / "no/such/dir.log",
       " : 打开日志文件错误: open " + (dir / "no/such/dir.log") + ": no such file or directory\n",
       "open " + (dir / "no/such/dir.log") + ": no such file or directory"},
  };
  for (const auto& c : kCases) {
    ::testing::internal::CaptureStderr();
    absl::StatusOr<std::optional<Child>> child = Background(c.log, true, c.args, std::nullopt);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(c.error, std::string(child.status().message()));
    EXPECT_THAT(err, HasSubstr(std::to_string(::getpid()) + c.line));
  }
}

}  // namespace
}  // namespace dulm::daemon
