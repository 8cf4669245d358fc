#include "watch/watcher.h"

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "gtest/gtest.h"
#include "platform/sync/mutex.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/manual_clock.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/wait.h"
#include "watch/watch_testing.h"

namespace dulm::watch {
namespace {

// What the hooks were given: the names ending in ".bad" with their directories (resolved for
// those ending in "deep.bad" only), and the reasons of what was missed.
struct Seen {
  sync::Mutex mu;
  std::vector<std::string> names GUARDED_BY(mu);
  std::vector<std::string> dirs GUARDED_BY(mu);
  std::vector<std::string> missed GUARDED_BY(mu);

  Watcher::Hooks Hooks() {
    Watcher::Hooks h;
    h.entry = [this](const NewEntry& e) {
      if (!e.name.ends_with(".bad")) return;
      std::string dir = e.name.ends_with("deep.bad") ? e.dir_path() : "";
      sync::MutexLock lock(&mu);
      names.emplace_back(e.name);
      if (!dir.empty()) dirs.push_back(dir);
    };
    h.missed = [this](const std::string& why) {
      sync::MutexLock lock(&mu);
      missed.push_back(why);
    };
    return h;
  }
  std::vector<std::string> Names() {
    sync::MutexLock lock(&mu);
    return names;
  }
  std::vector<std::string> Dirs() {
    sync::MutexLock lock(&mu);
    return dirs;
  }
  std::vector<std::string> Missed() {
    sync::MutexLock lock(&mu);
    return missed;
  }
};

// fanotify_init as the kernel does it, remembering the descriptors; fails while `fail` is set.
class RecordingEnv : public env::EnvWrapper {
 public:
  RecordingEnv() : EnvWrapper(env::Env::Default()) {}
  int FanotifyInit(unsigned flags, unsigned event_f_flags) override {
    if (fail.load()) {
      errno = EMFILE;
      return -1;
    }
    int fd = target()->FanotifyInit(flags, event_f_flags);
    last.store(fd);
    return fd;
  }
  std::atomic<bool> fail{false};
  std::atomic<int> last{-1};
};

// A tmpfs of its own in a private mount namespace: the events of this machine's disks never
// reach the test, and nothing outside sees the mount. The watch takes the mounts at or below it.
class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (fanotify, mount)";
    ASSERT_EQ(0, ::unshare(CLONE_NEWNS)) << std::strerror(errno);
    ASSERT_EQ(0, ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr));
    ASSERT_EQ(0, ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=16m"));
    options_.watch = [d = dir_.path()](const mounts::Mount& m) {
      return WatchedMount(m) && (m.mount_point == d || m.mount_point.starts_with(d + "/"));
    };
  }
  void TearDown() override { (void)::umount2(dir_.path().c_str(), MNT_DETACH); }

  testing::TempDir dir_{"dulm-watch"};
  Watcher::Options options_;
};

TEST_F(WatcherTest, CreatedAndMovedInNamesAreOffered) {
  Seen seen;
  testing::LogCapture log(&config::Log());
  auto watcher = Watcher::Start(seen.Hooks(), options_);
  ASSERT_TRUE(watcher.ok()) << watcher.status();
  EXPECT_EQ(std::vector<std::string>{"file-system watch on [" + dir_.path() + "]"},
            log.Messages());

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
  ASSERT_TRUE(testing::WaitFor([&] { return seen.Names().size() >= 4; }));
  EXPECT_EQ((std::vector<std::string>{"new.bad", "renamed.bad", "dir.bad", "deep.bad"}),
            seen.Names());
  EXPECT_EQ(std::vector<std::string>{d + "/sub"}, seen.Dirs());
}

// A burst several times the kernel's queue (16384 events) long reaches the hooks whole, over
// many pauses and reads: nothing overflows, and each entry's directory is its own.
TEST_F(WatcherTest, ABurstLongerThanTheQueueReachesTheHooksWhole) {
  Seen seen;
  auto watcher = Watcher::Start(seen.Hooks(), options_);
  ASSERT_TRUE(watcher.ok()) << watcher.status();
  const std::string d = dir_.path();
  constexpr int kCreates = 60000, kDirs = 10;
  std::vector<std::string> want_dirs;
  for (int k = 0; k < kDirs; ++k) want_dirs.push_back(d + "/sub" + std::to_string(k));
  InChild([&] {
    for (const std::string& sub : want_dirs) ::mkdir(sub.c_str(), 0755);
    for (int i = 0; i < kCreates; ++i) {
      const std::string p = d + "/c" + std::to_string(i) + ".bad";
      ::close(::open(p.c_str(), O_CREAT | O_WRONLY, 0644));
      ::unlink(p.c_str());
      if (i % (kCreates / kDirs) == 0) {
        ::close(::open((want_dirs[i / (kCreates / kDirs)] + "/deep.bad").c_str(),
                       O_CREAT | O_WRONLY, 0644));
      }
    }
  });
  ASSERT_TRUE(testing::WaitFor([&] { return seen.Names().size() >= kCreates + kDirs; },
                               absl::Seconds(30)))
      << seen.Names().size() << " names";
  EXPECT_EQ(std::vector<std::string>{}, seen.Missed());
  EXPECT_EQ(want_dirs, seen.Dirs());
}

// A reader that fails says so, reports what it may have missed and starts again, 1 s later,
// then after a delay that doubles up to 10 minutes; one that has run for 10 minutes starts
// again at 1 s.
TEST_F(WatcherTest, AFailedReaderIsLoggedAndStartedAgainWithAGrowingDelay) {
  RecordingEnv env;
  testing::ManualClock clock(absl::FromUnixSeconds(1'000'000), &env);
  options_.env = &clock;
  Seen seen;
  testing::LogCapture log(&config::Log());
  const std::string on = "file-system watch on [" + dir_.path() + "]";
  int file = 0;
  // The reader's group is replaced with `what` on the reader's own thread, when it meets the
  // name "break.now": its next read is from `what`.
  std::atomic<int> replacement{-1};
  Watcher::Hooks hooks = seen.Hooks();
  hooks.entry = [&, entry = hooks.entry](const NewEntry& e) {
    if (e.name == "break.now") {
      const int fd = replacement.exchange(-1);
      if (fd >= 0 && ::dup2(fd, env.last.load()) >= 0) ::close(fd);
    }
    entry(e);
  };
  auto fail_reader = [&](const char* what) {
    replacement = ::open(what, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(replacement.load(), 0);
    Touch(dir_ / "break.now");
    ASSERT_EQ(0, ::unlink((dir_ / "break.now").c_str()));
  };
  auto watcher = Watcher::Start(hooks, options_);
  ASSERT_TRUE(watcher.ok()) << watcher.status();
  auto lines = [&](const std::string& msg) {
    int n = 0;
    for (const std::string& m : log.Messages()) n += m == msg;
    return n;
  };
  // Waits for the reader to wait `delay` for its next start, then moves the clock past it.
  auto restarts_after = [&](absl::Duration delay) {
    const absl::Time due = clock.Now() + delay;
    EXPECT_TRUE(testing::WaitFor([&] { return clock.LastDeadline() == due; }))
        << "waits until " << clock.LastDeadline() << ", not " << due;
    clock.Set(due);
  };
  auto works = [&] {
    const size_t before = seen.Names().size();
    Touch(dir_ / ("works" + std::to_string(++file) + ".bad"));
    return testing::WaitFor([&] { return seen.Names().size() > before; });
  };

  const struct {
    const char* replacement;
    const char* error;
    absl::Duration delay;
  } kFaults[] = {
      // A read of 0 bytes is no EAGAIN: it ends the reader with its own text.
      {"/dev/null", "read fanotify: end of file", absl::Seconds(1)},
      {"/", "read fanotify: is a directory", absl::Seconds(2)},
  };
  for (const auto& f : kFaults) {
    SCOPED_TRACE(f.error);
    const int before = lines(on);
    fail_reader(f.replacement);
    ASSERT_TRUE(testing::WaitFor(
        [&] { return lines(std::string("file-system watch stopped: ") + f.error) == 1; }))
        << (log.Messages().empty() ? "" : log.Messages().back());
    restarts_after(f.delay);
    ASSERT_TRUE(testing::WaitFor([&] { return lines(on) == before + 1; }));
    EXPECT_TRUE(works());
  }
  EXPECT_EQ((std::vector<std::string>{"a stopped file-system watch", "a restarted file-system watch",
                                      "a stopped file-system watch",
                                      "a restarted file-system watch"}),
            seen.Missed());

  // Starts that fail wait longer each time, up to 10 minutes.
  const std::string refused = "file-system watch stopped: fanotify_init: too many open files";
  env.fail = true;
  fail_reader("/dev/null");
  int failed = 0;
  for (int s : {4, 8, 16, 32, 64, 128, 256, 512, 600, 600}) {
    restarts_after(absl::Seconds(s));
    ++failed;
    ASSERT_TRUE(testing::WaitFor([&] { return lines(refused) == failed; })) << s;
  }
  env.fail = false;
  restarts_after(absl::Minutes(10));
  ASSERT_TRUE(testing::WaitFor([&] { return lines(on) == 4; }));
  EXPECT_TRUE(works());

  // After 10 minutes of watching, the next fault is met with 1 s again.
  clock.Advance(absl::Minutes(10));
  fail_reader("/dev/null");
  restarts_after(absl::Seconds(1));
  ASSERT_TRUE(testing::WaitFor([&] { return lines(on) == 5; }));
  EXPECT_TRUE(works());
}

// Each file system that the kernel refuses to mark has a line of its own, and the others are
// watched: an overlay without file handles is refused, the two file systems of a cloned image
// (the same fsid, the same inodes) are both watched and each event names its own.
TEST_F(WatcherTest, RefusedFileSystemsAreNamedAndClonesAreToldApart) {
  if (std::system("command -v mkfs.ext4 >/dev/null") != 0) GTEST_SKIP() << "needs mkfs.ext4";
  const std::string d = dir_.path();
  for (const char* sub : {"/lower", "/upper", "/work", "/ov", "/a", "/b", "/seed/sub"}) {
    ASSERT_EQ(0, std::system(("mkdir -p " + d + sub).c_str()));
  }
  ASSERT_EQ(0, ::mount("overlay", (d + "/ov").c_str(), "overlay", 0,
                       ("lowerdir=" + d + "/lower,upperdir=" + d + "/upper,workdir=" + d + "/work")
                           .c_str()))
      << std::strerror(errno);
  ASSERT_EQ(0, std::system(("mkfs.ext4 -q -d " + d + "/seed -U 6c3b2f0e-1d5a-4e37-9a0b-2f1c3d4e5f60 " +
                            d + "/a.img 8M >/dev/null && cp " + d + "/a.img " + d + "/b.img && mount -o loop " +
                            d + "/a.img " + d + "/a && mount -o loop " + d + "/b.img " + d + "/b")
                               .c_str()));
  struct statfs fa, fb;
  ASSERT_EQ(0, ::statfs((d + "/a").c_str(), &fa));
  ASSERT_EQ(0, ::statfs((d + "/b").c_str(), &fb));
  ASSERT_EQ(0, std::memcmp(&fa.f_fsid, &fb.f_fsid, sizeof fa.f_fsid)) << "not a clone";

  Seen seen;
  testing::LogCapture log(&config::Log());
  auto watcher = Watcher::Start(seen.Hooks(), options_);
  ASSERT_TRUE(watcher.ok()) << watcher.status();
  EXPECT_EQ((std::vector<std::string>{
                "file-system watch: not watching " + d +
                    "/ov (overlay): fanotify_mark: operation not supported",
                "file-system watch on [" + d + " " + d + "/a " + d + "/b]"}),
            log.Messages());
  Touch(d + "/b/sub/deep.bad");
  Touch(d + "/a/sub/deep.bad");
  ASSERT_TRUE(testing::WaitFor([&] { return seen.Dirs().size() >= 2; }));
  std::vector<std::string> dirs = seen.Dirs();
  std::sort(dirs.begin(), dirs.end());
  EXPECT_EQ((std::vector<std::string>{d + "/a/sub", d + "/b/sub"}), dirs);
  watcher->reset();
  for (const char* m : {"/a", "/b", "/ov"}) EXPECT_EQ(0, ::umount2((d + m).c_str(), 0)) << m;
}

// File systems mounted after the start are watched, and reported as missed; one mounted
// read-only again is no longer watched, and watched again when it is writable once more (not
// reported: nothing was created meanwhile); one that goes is forgotten. A refusal is said once
// while the file system stays mounted.
TEST_F(WatcherTest, MountsAddedLaterAreWatched) {
  const std::string d = dir_.path();
  for (const char* sub : {"/usb", "/lower", "/upper", "/work", "/ov"}) {
    ASSERT_EQ(0, ::mkdir((d + sub).c_str(), 0755));
  }
  Seen seen;
  testing::LogCapture log(&config::Log());
  auto watcher = Watcher::Start(seen.Hooks(), options_);
  ASSERT_TRUE(watcher.ok()) << watcher.status();
  auto count = [&](const std::string& msg) {
    int n = 0;
    for (const std::string& m : log.Messages()) n += m == msg;
    return n;
  };
  // Waits until `msg` has been logged `times` times.
  auto logged = [&](const std::string& msg, int times = 1) {
    return testing::WaitFor([&] { return count(msg) >= times; });
  };
  const std::string both = "file-system watch on [" + d + " " + d + "/usb]";
  ASSERT_EQ(0, ::mount("tmpfs", (d + "/usb").c_str(), "tmpfs", 0, "size=1m"));
  ASSERT_TRUE(logged(both));
  EXPECT_EQ(std::vector<std::string>{"a new file system on " + d + "/usb"}, seen.Missed());
  Touch(d + "/usb/stick.bad");
  ASSERT_TRUE(testing::WaitFor([&] { return seen.Names().size() == 1; }));

  ASSERT_EQ(0, ::mount(nullptr, (d + "/usb").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr));
  ASSERT_TRUE(logged("file-system watch on [" + d + "]", 2));  // at start, and now
  ASSERT_EQ(0, ::mount(nullptr, (d + "/usb").c_str(), nullptr, MS_REMOUNT, nullptr));
  ASSERT_TRUE(logged(both, 2));
  Touch(d + "/usb/again.bad");
  ASSERT_TRUE(testing::WaitFor([&] { return seen.Names().size() == 2; }));

  // An overlay (refused) and then another mount: one refusal line.
  ASSERT_EQ(0, ::mount("overlay", (d + "/ov").c_str(), "overlay", 0,
                       ("lowerdir=" + d + "/lower,upperdir=" + d + "/upper,workdir=" + d + "/work")
                           .c_str()));
  const std::string refused = "file-system watch: not watching " + d + "/ov (overlay): " +
                              "fanotify_mark: operation not supported";
  ASSERT_TRUE(logged(refused));
  ASSERT_EQ(0, ::umount2((d + "/usb").c_str(), 0));
  ASSERT_TRUE(logged("file-system watch on [" + d + "]", 3));
  EXPECT_EQ(1, count(refused));
  EXPECT_EQ(1u, seen.Missed().size());
  Touch(d + "/still.bad");
  ASSERT_TRUE(testing::WaitFor([&] { return seen.Names().size() == 3; }));
  EXPECT_EQ(0, ::umount2((d + "/ov").c_str(), 0));
}

TEST(WatcherStartTest, NoFanotifyIsAnError) {
  struct NoFanotify : env::EnvWrapper {
    NoFanotify() : EnvWrapper(env::Env::Default()) {}
    int FanotifyInit(unsigned, unsigned) override {
      errno = EPERM;
      return -1;
    }
  } none;
  Watcher::Options options;
  options.env = &none;
  auto watcher = Watcher::Start({[](const NewEntry&) {}, [](const std::string&) {}}, options);
  ASSERT_FALSE(watcher.ok());
  EXPECT_EQ("fanotify_init: operation not permitted", watcher.status().message());
}

}  // namespace
}  // namespace dulm::watch
