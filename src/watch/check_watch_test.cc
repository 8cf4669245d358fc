#include "watch/check_watch.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/lowercase.h"
#include "app/matcher.h"
#include "config/config.h"
#include "gtest/gtest.h"
#include "platform/sync/mutex.h"
#include "platform/testing/files.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/test_env.h"
#include "platform/testing/wait.h"
#include "watch/watch_testing.h"

namespace dulm::watch {
namespace {

TEST(CheckWatchTest, WatchesTheLocalFileSystemsOnly) {
  auto table = mounts::MountTable::Parse(
      "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "22 21 0:5 / /proc rw - proc proc rw\n"
      "23 21 0:6 / /dev rw - devtmpfs udev rw\n"
      "24 21 0:30 / /tmp rw - tmpfs tmpfs rw\n"
      "25 21 0:31 / /home/shared rw - nfs4 srv:/home rw\n"
      "26 21 8:2 / /mnt/usb\\040key rw - vfat /dev/sdb1 rw\n"
      "27 21 0:40 / /mnt/remote rw - fuse.sshfs me@host: rw\n"
      "28 21 7:0 / /snap/core/1 ro - squashfs /dev/loop0 ro\n");
  ASSERT_TRUE(table.ok()) << table.status();
  EXPECT_EQ((std::vector<std::string>{"/", "/tmp", "/mnt/usb key"}), WatchedMountPoints(*table));
}

// The walker's suffix matcher answers the watch's question: may this new name match?
TEST(CheckWatchTest, AnySuffixOfTheLowerCasedName) {
  auto black = std::make_shared<config::BlackList>();
  black->Success = true;
  black->QueryDiskIllegalSoftware.Rows = {{"QQ", "qq.exe,QQGame", "false"},
                                          {"Tool", "bin/tool", "false"},
                                          {"Pair", "a.sh,b.sh", "true"}};
  app::Matcher m(black);
  const struct {
    const char* name;
    bool may_match;
  } kCases[] = {
      {"qq.exe", true},  {"MyQQ.EXE", true}, {"qqgame", true},     {"qq.ex", false},
      {"b.sh", true},    {"tool", false},    {"x/bin/tool", true}, {"", false},
      {"ÄQQ.exe", true}, {"readme", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.may_match, m.AnySuffix(app::Lower(c.name))) << c.name;
  }
  EXPECT_FALSE(app::Matcher(nullptr).AnySuffix("anything"));
}

// Where a name that may match arrives decides what it arms: a check where every check looks, a
// full check in a hidden directory or below /tmp, nothing in a passed-over mount or a
// quarantine folder; so does a match inside a directory moved in. The watch marks a tmpfs of
// the test's own, which stands for "/" (the Env's root), with a network mount at /net in its
// mount table.
TEST(CheckWatchStartTest, WhereANameArrivesSaysWhatItArms) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (fanotify, mount)";
  testing::TempDir root("dulm-check-watch");
  testing::TempDir home("dulm-check-watch-home");
  ASSERT_EQ(0, ::unshare(CLONE_NEWNS)) << std::strerror(errno);
  ASSERT_EQ(0, ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr));
  ASSERT_EQ(0, ::mount("tmpfs", root.path().c_str(), "tmpfs", 0, "size=4m"));
  const std::string r = root.path();
  for (const char* d : {"/net", "/.dulm-quarantine/files", "/opt", "/tmp", "/home/u/.cache", "/srv",
                        "/stage/unpacked/lib", "/stage/unpacked/bin", "/stage/u2/.cache",
                        "/stage/t", "/stage/harmless", "/stage/n"}) {
    std::filesystem::create_directories(r + d);
  }
  // Directories to move in, made by this process (whose own changes the watch passes over).
  for (const char* f : {"/stage/unpacked/lib/x.so", "/stage/unpacked/bin/qq.bad",
                        "/stage/u2/.cache/qq.bad", "/stage/t/qq.bad", "/stage/harmless/README",
                        "/stage/n/qq.bad"}) {
    testing::WriteFile(r + f, "x");
  }
  auto move = [&](const std::string& from, const std::string& to) {
    InChild([&] {
      if (::rename((r + from).c_str(), (r + to).c_str()) != 0) ::_exit(1);
    });
  };
  struct stat st;
  ASSERT_EQ(0, ::stat(r.c_str(), &st));
  const std::string dev = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  testing::WriteFile(home / "mountinfo", "40 1 " + dev + " / " + r + " rw - tmpfs tmpfs rw\n" +
                                             "41 40 0:98 / " + r + "/net rw - nfs4 srv:/x rw\n");
  auto black = std::make_shared<config::BlackList>();
  black->Success = true;
  black->QueryDiskIllegalSoftware.Rows = {{"Q", "qq.bad", "false"}};
  config::Get().Black.Set(black);
  testing::TestEnv env;
  env.SetFsRoot(r);

  sync::Mutex mu;
  std::vector<app::CheckKind> started;  // GUARDED_BY(mu)
  auto count = [&] {
    sync::MutexLock lock(&mu);
    return started.size();
  };
  CheckTrigger::Hooks hooks;
  hooks.try_start = [&](app::CheckKind kind) {
    sync::MutexLock lock(&mu);
    started.push_back(kind);
    return true;
  };
  hooks.running = [] { return false; };
  hooks.ending = [] { return false; };
  testing::LogCapture log(&config::Log());
  auto watch = CheckWatch::Start(absl::Milliseconds(1), hooks, &env, home / "mountinfo");
  ASSERT_NE(nullptr, watch);

  // Where no check looks: nothing, as the check armed after them shows.
  Touch(r + "/net/net-qq.bad");
  Touch(r + "/.dulm-quarantine/files/kept-qq.bad");
  move("/stage/harmless", "/opt/harmless");
  move("/stage/n", "/net/n");
  const struct {
    const char* path;
    app::CheckKind kind;
    const char* line;
    const char* from = nullptr;  // moved from there, instead of created
  } kCases[] = {
      {"/opt/qq.bad", app::CheckKind::kPlanned, "check armed by qq.bad"},
      {"/opt/.qq.bad", app::CheckKind::kPlanned, "check armed by .qq.bad"},  // a hidden file
      {"/tmp/qq.bad", app::CheckKind::kFull, "full check armed by qq.bad"},
      {"/home/u/.cache/qq.bad", app::CheckKind::kFull, "full check armed by qq.bad"},
      {"/srv/.qq.bad/", app::CheckKind::kFull, "full check armed by .qq.bad"},  // a hidden dir
      {"/opt/unpacked", app::CheckKind::kPlanned, "check armed by unpacked/bin/qq.bad",
       "/stage/unpacked"},
      {"/opt/u2", app::CheckKind::kFull, "full check armed by u2/.cache/qq.bad", "/stage/u2"},
      {"/tmp/t", app::CheckKind::kFull, "full check armed by t/qq.bad", "/stage/t"},
  };
  size_t n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    if (c.from != nullptr) {
      move(c.from, c.path);
    } else {
      Touch(r + c.path);
    }
    ASSERT_TRUE(testing::WaitFor([&] { return count() > n; }));
    ++n;
    sync::MutexLock lock(&mu);
    ASSERT_EQ(n, started.size());
    EXPECT_EQ(c.kind == app::CheckKind::kFull, started.back() == app::CheckKind::kFull);
  }
  std::vector<std::string> lines, expected;
  for (const std::string& m : log.Messages()) {
    if (m.find("armed by") != std::string::npos) lines.push_back(m);
  }
  for (const auto& c : kCases) expected.push_back(c.line);
  EXPECT_EQ(expected, lines);
  watch.reset();
  config::Get().Black.Set(nullptr);
  (void)::umount2(r.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace dulm::watch
