#include "watch/watcher.h"

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/sync/mutex.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/wait.h"

namespace dulm::watch {
namespace {

// Runs `work` in a child process, so that the watcher sees another process's changes.
void InChild(const std::function<void()>& work) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    work();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

struct Arms {
  sync::Mutex mu;
  std::vector<std::string> names GUARDED_BY(mu);
  std::vector<std::string> dirs GUARDED_BY(mu);  // dir_path() of the names that asked for it
  void Add(const std::string& name) {
    sync::MutexLock lock(&mu);
    names.push_back(name);
  }
  std::vector<std::string> Names() {
    sync::MutexLock lock(&mu);
    return names;
  }
};

// A tmpfs of its own in a private mount namespace: the events of this machine's disks never
// reach the test, and nothing outside sees the mount.
class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (fanotify, mount)";
    ASSERT_EQ(0, ::unshare(CLONE_NEWNS)) << std::strerror(errno);
    ASSERT_EQ(0, ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr));
    ASSERT_EQ(0, ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=16m"));
  }
  void TearDown() override { (void)::umount2(dir_.path().c_str(), MNT_DETACH); }

  testing::TempDir dir_{"dulm-watch"};
};

TEST_F(WatcherTest, CreatedAndMovedInNamesThatMayMatchArm) {
  Arms arms;
  NameFilter filter = [&](std::string_view name, const std::function<std::string()>& dir_path) {
    if (name == "deep.bad") {
      sync::MutexLock lock(&arms.mu);
      arms.dirs.push_back(dir_path());
    }
    return name.ends_with(".bad");
  };
  std::vector<std::string> marked;
  auto watcher = Watcher::Start(
      {dir_.path()}, filter, [&](const std::string& n) { arms.Add(n); }, &marked);
  ASSERT_TRUE(watcher.ok()) << watcher.status();
  EXPECT_EQ(std::vector<std::string>{dir_.path()}, marked);

  const std::string d = dir_.path();
  // This process's own changes are passed over (the agent's removals and moves).
  ASSERT_EQ(0, ::mkdir((d + "/mine.bad").c_str(), 0755));
  InChild([&] {
    for (int i = 0; i < 100; ++i) {
      std::string p = d + "/ok" + std::to_string(i) + ".txt";
      int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0644);
      ::close(fd);
      ::unlink(p.c_str());
    }
    ::close(::open((d + "/new.bad").c_str(), O_CREAT | O_WRONLY, 0644));
    ::close(::open((d + "/plain.txt").c_str(), O_CREAT | O_WRONLY, 0644));
    ::rename((d + "/plain.txt").c_str(), (d + "/renamed.bad").c_str());
    ::mkdir((d + "/dir.bad").c_str(), 0755);
    ::mkdir((d + "/sub").c_str(), 0755);
    ::close(::open((d + "/sub/deep.bad").c_str(), O_CREAT | O_WRONLY, 0644));
  });
  ASSERT_TRUE(testing::WaitFor([&] { return arms.Names().size() >= 4; }));
  EXPECT_EQ((std::vector<std::string>{"new.bad", "renamed.bad", "dir.bad", "deep.bad"}),
            arms.Names());
  sync::MutexLock lock(&arms.mu);
  EXPECT_EQ(std::vector<std::string>{d + "/sub"}, arms.dirs);
}

TEST(WatcherStartTest, NoFanotifyIsAnError) {
  struct NoFanotify : env::EnvWrapper {
    NoFanotify() : EnvWrapper(env::Env::Default()) {}
    int FanotifyInit(unsigned, unsigned) override {
      errno = EPERM;
      return -1;
    }
  } none;
  auto watcher = Watcher::Start(
      {"/"}, [](std::string_view, auto&) { return true; }, [](const std::string&) {}, nullptr,
      &none);
  ASSERT_FALSE(watcher.ok());
  EXPECT_EQ("fanotify_init: Operation not permitted", watcher.status().message());
}

}  // namespace
}  // namespace dulm::watch
