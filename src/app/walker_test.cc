#include "app/walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_replace.h"
#include "app/idle_priority.h"
#include "app/walk_testing.h"
#include "gtest/gtest.h"
#include "platform/sync/mutex.h"
#include "platform/testing/dir_chain.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/test_env.h"
#include "platform/testing/wait.h"

namespace dulm::app {
namespace {

using Row = config::QdistRow;

// Walks the fixture as "/": through opt.env when set to an Env of the test's (whose root must be
// the fixture), else through an Env whose root is the fixture.
ResultMap WalkAsRoot(const FixtureTree& t, bool full, int threads = kListingSlots,
                     WalkOptions opt = {}) {
  testing::TestEnv rooted;
  rooted.SetFsRoot(t.root());
  if (opt.env == env::Env::Default()) opt.env = &rooted;
  ResultMap result;
  opt.threads = threads;
  walkDir(0, result, "/", full, opt);
  return result;
}

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Every test runs with the listing on the walking thread alone and with listing threads.
class WalkerTest : public ::testing::TestWithParam<int> {
 protected:
  WalkerTest() { env_.SetFsRoot(tree_.root()); }
  // Walk options through env_.
  WalkOptions Options() {
    WalkOptions opt;
    opt.env = &env_;
    opt.threads = GetParam();
    return opt;
  }
  // The result, in walk order.
  std::string Walk(bool full) { return Render(WalkAsRoot(tree_, full, GetParam(), Options())); }
  // The result with each list sorted, where sibling order is the file system's.
  std::string WalkSorted(bool full) {
    return RenderSorted(WalkAsRoot(tree_, full, GetParam(), Options()));
  }
  FixtureTree tree_;
  testing::TestEnv env_;  // the fixture as "/"
};

TEST_P(WalkerTest, RootCandidatesHaveTwoSlashesAndChildrenOne) {
  tree_.Add({"qq", "opt/qq"});
  ScopedBlackList black({{"QQ", "qq", "false"}});
  EXPECT_EQ(Walk(false), "QQ:[/opt/qq //qq]");
}

TEST_P(WalkerTest, PassedOverDirectoriesUnlessFull) {
  tree_.Add({"tmp/x.exe", "tmp2/x.exe", ".hide/x.exe", "opt/.cfg/x.exe", "opt/.x.exe",
             "opt/tmp/x.exe", "opt/.hidden-file-dir -> /nonexistent"});
  ScopedBlackList black({{"X", "x.exe", "false"}, {"Hidden", ".cfg", "false"}});
  // Not full: /tmp and dot-directories at any depth are neither walked nor recorded; hidden
  // files and links are names like any other; only the root's "tmp" is "/tmp".
  EXPECT_EQ(WalkSorted(false), "X:[/opt/.x.exe /opt/tmp/x.exe /tmp2/x.exe] Hidden:[]");
  EXPECT_EQ(WalkSorted(true),
            "X:[/.hide/x.exe /opt/.cfg/x.exe /opt/.x.exe /opt/tmp/x.exe /tmp/x.exe /tmp2/x.exe] "
            "Hidden:[/opt/.cfg]");
}

TEST_P(WalkerTest, PassOverInBothModes) {
  tree_.Add({"proc/cpuinfo", "procs/cpuinfo", "dev/cpuinfo", "home/ann/remote/cpuinfo",
             "home/ann/cpuinfo", "mnt/.dulm-quarantine/files/cpuinfo", "opt/proc/cpuinfo"});
  ScopedBlackList black({{"C", "cpuinfo", "false"}, {"Dir", "proc,remote", "false"}});
  PassOver pass_over;
  for (const char* p :
       {"/proc", "/dev/cpuinfo", "//home/ann/remote", "/mnt/.dulm-quarantine", "/"}) {
    pass_over.Add(p);
  }
  for (bool full : {false, true}) {
    ResultMap result;
    WalkOptions opt = Options();
    opt.pass_over = &pass_over;
    walkDir(0, result, "/", full, opt);
    // Neither walked nor recorded as names (the directory rows find neither /proc nor
    // /home/ann/remote), nor the file mount point /dev/cpuinfo; a path of the same name
    // elsewhere, or a longer one, is walked.
    EXPECT_EQ(RenderSorted(result),
              "C:[/home/ann/cpuinfo /opt/proc/cpuinfo /procs/cpuinfo] Dir:[/opt/proc]")
        << "full " << full;
  }
}

TEST_P(WalkerTest, DirectoryTestMatchesTheDirectoryOnce) {
  tree_.Add({"opt/qq/one", "opt/empty-qq/"});
  ScopedBlackList black({{"QQ", "qq", "false"}});
  // /opt/qq matches itself (it has a name) and again as a name of /opt: listed once.
  // /opt/empty-qq has no names so it matches nothing itself, but is a candidate of /opt.
  std::string got = Walk(false);
  EXPECT_TRUE(got == "QQ:[/opt/qq /opt/empty-qq]" || got == "QQ:[/opt/qq]") << got;
  tree_.Add({"srv/qq/a", "srv/qq/b"});
  ScopedBlackList black2({{"QQ", "srv/qq", "false"}});  // a pattern with a separator
  EXPECT_EQ(Walk(false), "QQ:[/srv/qq]");
}

TEST_P(WalkerTest, SubdirectoriesMatchBeforeTheirParent) {
  tree_.Add({"a/qq.exe", "a/b/qq.exe", "a/b/c/qq.exe"});
  ScopedBlackList black({{"QQ", "qq.exe", "false"}});
  EXPECT_EQ(Walk(false), "QQ:[/a/b/c/qq.exe /a/b/qq.exe /a/qq.exe]");
}

TEST_P(WalkerTest, AllPatternsRule) {
  tree_.Add({"one/a.sh", "both/b.sh", "both/a.sh", "upper/a.sh"});
  const struct {
    const char* patterns;
    const char* concurrence;
    const char* want;
  } kCases[] = {
      {"a.sh,b.sh", "true", "R:[/both/a.sh /both/b.sh]"},
      {"b.sh,a.sh", "true", "R:[/both/b.sh /both/a.sh]"},
      {"a.sh,b.sh,a.sh", "true", "R:[/both/a.sh /both/b.sh]"},  // distinct counts
      {"a.sh,A.SH", "true", "R:"},  // two texts, one match each: every a.sh directory
      {"a.sh,c.sh", "true", "R:[]"},
      {"a.sh,b.sh", "TRUE", "R:"},  // only "true" turns it on
      // An empty pattern is not one of the patterns that must be found.
      {"a.sh,,b.sh,", "true", "R:[/both/a.sh /both/b.sh]"},
  };
  for (const auto& c : kCases) {
    ScopedBlackList black({{"R", c.patterns, c.concurrence}});
    std::string got = Walk(false);
    if (std::string(c.want) == "R:") {
      // Each directory with a.sh contributes; order across directories is listing order.
      for (const char* p : {"/one/a.sh", "/both/a.sh", "/upper/a.sh"}) {
        EXPECT_NE(got.find(p), std::string::npos) << c.patterns << " " << got;
      }
    } else {
      EXPECT_EQ(got, c.want) << c.patterns << " " << c.concurrence;
    }
  }
}

TEST_P(WalkerTest, PatternsAreSplitNotTrimmed) {
  tree_.Add({"d/x b.exe", "e/b.exe", "f/keep/"});
  const struct {
    const char* patterns;
    const char* want;
  } kCases[] = {
      {"zz.exe, b.exe", "R:[/d/x b.exe]"},  // the space stays in the pattern
      // Empty patterns (which would match every directory with a recorded name) are left
      // out: a row of them matches nothing.
      {"", "R:[]"},
      {",", "R:[]"},
      {"zz.exe,", "R:[]"},
      {",,e/b.exe,", "R:[/e/b.exe]"},
  };
  for (const auto& c : kCases) {
    ScopedBlackList black({{"R", c.patterns, "false"}});
    EXPECT_EQ(WalkSorted(false), c.want) << c.patterns;
  }
}

TEST_P(WalkerTest, UnicodeLowerCaseAndInvalidBytes) {
  tree_.Add({"a/ÄPP.EXE", "b/äpp.exe", "c/Straße.EXE", "d/bad\xff.exe", "e/ΣΊΣΥΦΟΣ.txt"});
  ScopedBlackList black({{"App", "äpp.exe", "false"},
                         {"Upper", "ÄPP.EXE", "false"},
                         {"Strasse", "STRAßE.exe", "false"},
                         {"Bad", "\xef\xbf\xbd.exe", "false"},  // U+FFFD itself
                         {"BadPattern", "d\xfe.exe", "false"},  // invalid in the pattern
                         {"Greek", "σίσυφοσ.txt", "false"}});
  EXPECT_EQ(WalkSorted(false),
            "App:[/a/ÄPP.EXE /b/äpp.exe] Upper:[/a/ÄPP.EXE /b/äpp.exe] "
            "Strasse:[/c/Straße.EXE] Bad:[/d/bad\xff.exe] BadPattern:[/d/bad\xff.exe] "
            "Greek:[/e/ΣΊΣΥΦΟΣ.txt]");
}

// U+212A KELVIN SIGN lower-cases to "k", a third of its bytes: a pattern reaches across
// three times as many bytes of the path as it has itself. Four directories of 85 of them
// (255 bytes each) under a pattern that spans all four.
TEST_P(WalkerTest, PatternSpansDirectoriesWhoseNamesLowerCaseToAThird) {
  std::string kelvins;
  for (int i = 0; i < 85; ++i) kelvins += "\u212a";
  const std::string dir = kelvins + "/" + kelvins + "/" + kelvins + "/" + kelvins;
  tree_.Add({"opt/" + dir + "/qq.exe"});
  const std::string k(85, 'k');
  ScopedBlackList black({{"Kelvin", k + "/" + k + "/" + k + "/" + k + "/qq.exe", "false"}});
  EXPECT_EQ(absl::StrReplaceAll(Walk(false), {{kelvins, "K85"}}),
            "Kelvin:[/opt/K85/K85/K85/K85/qq.exe]");
}

TEST_P(WalkerTest, LinksAreNamesAndNeverFollowed) {
  tree_.Add({"opt/real/qq.exe", "opt/lnk -> real", "opt/up -> /"});
  ScopedBlackList black({{"QQ", "qq.exe", "false"}, {"Lnk", "lnk", "false"}});
  EXPECT_EQ(Walk(true), "QQ:[/opt/real/qq.exe] Lnk:[/opt/lnk]");
}

TEST_P(WalkerTest, UnreadableDirectoryIsLoggedRetriedAndEmpty) {
  tree_.Add({"locked/qq.exe", "flaky/qq.exe", "ok/qq.exe"});
  ScopedBlackList black({{"QQ", "qq.exe", "false"}, {"L", "locked", "false"}});
  env_.SetOpenFault([](const std::string& path, int attempt) {
    if (path == "/locked") return EACCES;
    if (path == "/flaky" && attempt == 1) return EIO;
    return 0;
  });
  testing::LogCapture log(&config::Log());
  std::string got = Walk(false);
  EXPECT_EQ(got.find("/locked/qq.exe"), std::string::npos) << got;
  EXPECT_NE(got.find("/flaky/qq.exe"), std::string::npos) << got;
  EXPECT_NE(got.find("L:[//locked]"), std::string::npos) << got;  // still a name of "/"
  std::vector<std::string> msgs = log.Messages();
  std::sort(msgs.begin(), msgs.end());
  EXPECT_EQ(msgs, (std::vector<std::string>{"读取目录: open /flaky: input/output error",
                                            "读取目录: open /locked: permission denied"}));
}

TEST_P(WalkerTest, ListingThatFailsPartWayKeepsWhatItRead) {
  tree_.Add({"big/"});
  for (int i = 0; i < 40; ++i) tree_.AddOne("big/f" + std::to_string(i) + ".exe");
  ScopedBlackList black({{"F", ".exe", "false"}, {"Big", "big", "false"}});
  env_.SetReadFault(
      [](const std::string& path, int call) { return path == "/big" && call == 2 ? EIO : 0; });
  testing::LogCapture log(&config::Log());
  ResultMap result;
  WalkOptions opt = Options();
  opt.read_buffer_bytes = 256;  // a few entries per call
  WalkOptions::Stats stats;
  opt.stats = &stats;
  walkDir(0, result, "/", false, opt);
  EXPECT_EQ(log.Messages(),
            std::vector<std::string>{"读取所有条目: readdirent /big: input/output error"});
  // The first call's entries were kept: one of them matched .exe, and /big, having recorded
  // names, matched by the directory test (and as the root's entry //big before).
  ASSERT_NE(result.Find("F"), nullptr);
  EXPECT_EQ(result.Find("F")->size(), 1u);
  EXPECT_EQ(*result.Find("Big"), (std::vector<std::string>{"/big", "//big"}));
  EXPECT_GT(stats.entries, 1u);
  EXPECT_LT(stats.entries, 41u);
}

TEST_P(WalkerTest, PathsLongerThanPathMaxAreWalkedAndMatched) {
  // /deep/aaa…/aaa…/…/qq.exe, deeper than PATH_MAX, made relative to descriptors.
  tree_.Add({"deep/"});
  const dulm::testing::DirChain chain =
      dulm::testing::MakeDirChain(tree_ / "deep", "/deep", std::string(250, 'a'), 2 * PATH_MAX);
  ASSERT_GE(chain.fd, 0);
  const int fd = chain.fd;
  const std::string& path = chain.path;
  int f = ::openat(fd, "qq.exe", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(f, 0);
  ::close(f);
  ::close(fd);
  ScopedBlackList black({{"QQ", "qq.exe", "false"}});
  testing::LogCapture log(&config::Log());
  EXPECT_EQ(Walk(false), "QQ:[" + path + "/qq.exe]");
  EXPECT_TRUE(log.Messages().empty());
}

TEST_P(WalkerTest, ThousandsOfLevelsDeep) {
  // 3000 levels: neither the stack nor the descriptors run out; the throttle pauses 30 times.
  tree_.Add({"d/"});
  int fd = ::open((tree_ / "d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string path = "/d";
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    ::close(fd);
    fd = next;
    path += "/d";
  }
  int f = ::openat(fd, "qq.exe", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(f, 0);
  ::close(f);
  ::close(fd);
  ScopedBlackList black({{"QQ", "qq.exe", "false"}});
  WalkOptions::Stats stats;
  ResultMap result;
  WalkOptions opt = Options();
  opt.stats = &stats;
  const size_t fds_before = OpenDescriptors();
  walkDir(0, result, "/", false, opt);
  EXPECT_EQ(Render(result), "QQ:[" + path + "/qq.exe]");
  EXPECT_EQ(stats.dirs, 3002u);
  EXPECT_EQ(OpenDescriptors(), fds_before) << "a directory descriptor was left open";
}

TEST_P(WalkerTest, ShortOfDescriptorsTheWalkStopsAndSaysWhy) {
  // A binary tree: on the way down, the sibling still to be walked keeps its parent's
  // descriptor, so that the walk runs out of them before it reaches the bottom.
  std::vector<std::string> level = {"c/"};
  for (int depth = 0; depth < 8; ++depth) {
    std::vector<std::string> next;
    for (const std::string& d : level) {
      next.push_back(d + "d/");
      next.push_back(d + "e/");
    }
    level = std::move(next);
  }
  for (const std::string& d : level) tree_.AddOne(d + "qq.exe");
  ScopedBlackList black({{"QQ", "qq.exe", "false"}});
  const std::string want = Walk(false);
  for (int spare : {0, 3}) {
    ChildOutcome child = RunInChild([&] {
      testing::LogCapture log(&config::Log());
      ResultMap result;
      absl::Status failure;
      WalkOptions opt = Options();
      opt.failure = &failure;
      {
        DescriptorsHeld held(64, spare);
        walkDir(0, result, "/", false, opt);
      }
      const std::vector<std::string> msgs = log.Messages();
      return std::string(failure.message()) + "\n" + (msgs.empty() ? "" : msgs.front());
    });
    ASSERT_TRUE(WIFEXITED(child.status)) << child.status;
    SCOPED_TRACE("spare " + std::to_string(spare));
    const std::string failure = child.output.substr(0, child.output.find('\n'));
    EXPECT_EQ(failure.rfind("open /", 0), 0u) << child.output;
    EXPECT_NE(failure.find(": too many open files"), std::string::npos) << child.output;
    EXPECT_NE(child.output.find("\n读取目录: open /"), std::string::npos) << child.output;
  }
  // With descriptors enough, the same walk succeeds and says nothing.
  absl::Status failure = absl::UnknownError("not set");
  ResultMap result;
  WalkOptions opt = Options();
  opt.failure = &failure;
  walkDir(0, result, "/", false, opt);
  EXPECT_TRUE(failure.ok()) << failure;
  EXPECT_EQ(Render(result), want);
  EXPECT_NE(want.find("/c/e/d/e/d/e/d/e/d/qq.exe"), std::string::npos);
}

// A tree of a few thousand directories with matches, links, hidden and unreadable ones.
void MakeRandomTree(FixtureTree& t, unsigned seed, int dirs) {
  std::vector<std::string> made = {""};
  unsigned x = seed;
  const auto next = [&x] {
    x = x * 1103515245u + 12345u;
    return (x >> 8) & 0xFFFF;
  };
  const char* kNames[] = {"bin", "lib", ".cache", "tmp", "QQ", "wechat", "Äpp", "x\xff", "data"};
  for (int i = 1; i < dirs; ++i) {
    const std::string& parent = made[next() % made.size()];
    std::string d = parent + kNames[next() % 9] + std::to_string(i) + "/";
    t.AddOne(d);
    made.push_back(d);
    for (int f = next() % 6; f > 0; --f) {
      const char* kFiles[] = {"qq.exe", "a.sh", "b.sh", "README", "WeChat.EXE", "ä.txt"};
      t.AddOne(d + std::to_string(f) + kFiles[next() % 6]);
    }
    if (next() % 50 == 0) t.AddOne(d + "up -> ..");
  }
  t.AddOne("tmp/qq.exe");
}

TEST(WalkerOrderTest, ListingAheadChangesNothingThatCanBeSeen) {
  FixtureTree tree;
  MakeRandomTree(tree, 7, 3000);
  ScopedBlackList black({{"QQ", "qq.exe", "false"},
                         {"WeChat", "wechat.exe,wechat", "false"},
                         {"Both", "a.sh,b.sh", "true"},
                         {"Dirs", "data", "false"},
                         {"QQ", "qq", "false"}});
  testing::TestEnv env;
  env.SetFsRoot(tree.root());
  env.SetOpenFault([](const std::string& path, int attempt) {
    size_t h = std::hash<std::string>()(path);
    if (h % 97 == 0) return EACCES;               // never opens
    if (h % 89 == 0 && attempt == 1) return EIO;  // opens on the second attempt
    return 0;
  });
  env.SetReadFault([](const std::string& path, int call) {
    return std::hash<std::string>()(path) % 83 == 0 && call == 2 ? EIO : 0;
  });
  WalkOptions opt;
  opt.env = &env;
  opt.read_buffer_bytes = 512;

  for (bool full : {false, true}) {
    std::string want_result;
    std::vector<std::string> want_log;
    for (int threads : {1, 2, 5, kListingSlots}) {
      testing::LogCapture log(&config::Log());
      std::string got = Render(WalkAsRoot(tree, full, threads, opt));
      if (threads == 1) {  // the sequential walk: the reference
        want_result = got;
        want_log = log.Messages();
        continue;
      }
      EXPECT_EQ(got, want_result) << threads << " threads, full " << full;
      EXPECT_EQ(log.Messages(), want_log) << threads << " threads, full " << full;
    }
    EXPECT_GT(want_log.size(), 3u);
    EXPECT_NE(want_result.find("qq.exe"), std::string::npos);
    EXPECT_EQ(want_result.find("/tmp/qq.exe") != std::string::npos, full);
  }
}

TEST(WalkerOrderTest, WideDirectoryKeepsItsOrder) {
  // More subdirectories than the walk makes into nodes at once.
  FixtureTree tree;
  for (int i = 0; i < 300; ++i) tree.AddOne("wide/d" + std::to_string(i) + "/qq.exe");
  ScopedBlackList black({{"QQ", "qq.exe", "false"}});
  const std::string want = Render(WalkAsRoot(tree, false, 1));
  EXPECT_EQ(std::count(want.begin(), want.end(), ' ') + 1, 300) << want;
  EXPECT_EQ(Render(WalkAsRoot(tree, false, kListingSlots)), want);
}

TEST(WalkerOrderTest, ReplacedBlacklistAppliesFromTheNextMatchedDirectory) {
  // A chain: each directory is listed before any is matched, so a replacement made while the
  // deepest is listed applies to every directory, also to those listed ahead with the old one.
  for (int threads : {1, kListingSlots}) {
    FixtureTree tree;
    tree.Add({"a/old.exe", "a/new.exe", "a/b/old.exe", "a/b/c/new.exe"});
    ScopedBlackList black({{"Old", "old.exe", "false"}});
    testing::TestEnv env;
    env.SetFsRoot(tree.root());
    env.SetOpenFault([](const std::string& path, int) {
      if (path == "/a/b/c") ScopedBlackList::Set({{"New", "new.exe", "false"}});
      return 0;
    });
    WalkOptions opt;
    opt.env = &env;
    EXPECT_EQ(Render(WalkAsRoot(tree, false, threads, opt)), "New:[/a/b/c/new.exe /a/new.exe]")
        << threads << " threads";
  }
}

TEST(WalkerOrderTest, SameRowsUnderANewBlacklistNeedNoSecondListing) {
  // Another check's refresh brings the same rows in a new record: the directories listed with
  // the old one keep their scan (of which only the matched names were kept).
  for (int threads : {1, kListingSlots}) {
    FixtureTree tree;
    tree.Add({"a/old.exe", "a/b/old.exe", "a/b/c/x"});
    ScopedBlackList black({{"Old", "old.exe", "false"}});
    std::atomic<int> opens{0};
    testing::TestEnv env;
    env.SetFsRoot(tree.root());
    env.SetOpenFault([&opens](const std::string& path, int) {
      ++opens;
      if (path == "/a/b/c") ScopedBlackList::Set({{"Old", "old.exe", "false"}});
      return 0;
    });
    WalkOptions opt;
    opt.env = &env;
    EXPECT_EQ(Render(WalkAsRoot(tree, false, threads, opt)), "Old:[/a/b/old.exe /a/old.exe]");
    EXPECT_EQ(opens.load(), 4) << "/, /a, /a/b, /a/b/c, each once";
  }
}

TEST(WalkerOrderTest, ConcurrentWalksShareTwentyListingSlots) {
  FixtureTree tree;
  MakeRandomTree(tree, 11, 2000);
  ScopedBlackList black({{"QQ", "qq.exe", "false"}});
  std::string results[3];
  std::vector<std::thread> walks;
  for (int i = 0; i < 3; ++i) {
    walks.emplace_back([&, i] { results[i] = Render(WalkAsRoot(tree, false, kListingSlots)); });
  }
  for (auto& w : walks) w.join();
  EXPECT_LE(ListingSlotsPeakForTest(), kListingSlots);
  EXPECT_GT(ListingSlotsPeakForTest(), 1);
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0], results[2]);
}

TEST(WalkerPriorityTest, ListingThreadsRunIdleAndTheWalkingThreadAtNiceTenAndIsRestored) {
  FixtureTree tree;
  for (int i = 0; i < 40; ++i) tree.AddOne("d" + std::to_string(i) + "/e/");
  ScopedBlackList black({});
  const std::string normal = ThreadPriority();
  const pid_t walking = ::gettid();
  for (int threads : {1, kListingSlots}) {
    for (bool idle : {true, false}) {
      sync::Mutex mu;
      std::set<std::string> seen;  // "walking|listing: priority" of every listing
      std::atomic<bool> listed{false};  // by a listing thread
      testing::TestEnv env;
      env.SetFsRoot(tree.root());
      env.SetOpenFault([&](const std::string& path, int) {
        const bool by_walking = ::gettid() == walking;
        if (by_walking && threads > 1 && path != "/") {
          // The walking thread lists what no listing thread took: let them take some.
          EXPECT_TRUE(testing::WaitFor([&] { return listed.load(); })) << "no listing thread";
        }
        sync::MutexLock lock(&mu);
        seen.insert((by_walking ? "walking: " : "listing: ") + ThreadPriority());
        if (!by_walking) listed = true;
        return 0;
      });
      ResultMap result;
      WalkOptions opt;
      opt.env = &env;
      opt.threads = threads;
      opt.idle_priority = idle;
      walkDir(0, result, "/", false, opt);
      // The listing threads start at the walking thread's nice value.
      std::set<std::string> want = {idle ? "walking: other 10 be7" : "walking: " + normal};
      if (threads > 1) want.insert(idle ? "listing: idle 10 be7" : "listing: " + normal);
      EXPECT_EQ(seen, want) << threads << " threads, idle " << idle;
      EXPECT_EQ(ThreadPriority(), normal) << "the walking thread was not restored";
    }
  }
}

TEST(WalkerThreadsTest, ListingThreadsThatCannotStartAreDoneWithout) {
  // A real limit on threads: RLIMIT_NPROC, in a child that runs as an unprivileged user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change to an unprivileged user";
  FixtureTree tree;
  MakeRandomTree(tree, 5, 300);
  ASSERT_EQ(::chmod(tree.root().c_str(), 0755), 0);
  ScopedBlackList black({{"QQ", "qq.exe", "false"}, {"Both", "a.sh,b.sh", "true"}});
  const std::string want = Render(WalkAsRoot(tree, false, 1));
  ASSERT_NE(want.find("qq.exe"), std::string::npos);
  for (rlim_t limit : {1, 4}) {
    ChildOutcome child = RunInChild([&] {
      const struct rlimit rl = {limit, limit};
      if (::setrlimit(RLIMIT_NPROC, &rl) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
          ::setresuid(65534, 65534, 65534) != 0) {
        return std::string("cannot drop privileges");
      }
      WalkOptions::Stats stats;
      ResultMap result;
      testing::TestEnv env;
      env.SetFsRoot(tree.root());
      WalkOptions opt;
      opt.env = &env;
      opt.threads = kListingSlots;
      opt.stats = &stats;
      walkDir(0, result, "/", false, opt);
      return std::to_string(stats.threads) + " " + Render(result);
    });
    ASSERT_TRUE(WIFEXITED(child.status))
        << "limit " << limit << ": ended by signal " << WTERMSIG(child.status);
    const size_t space = child.output.find(' ');
    ASSERT_NE(space, std::string::npos) << child.output;
    EXPECT_LT(std::stoi(child.output.substr(0, space)), static_cast<int>(limit) + 1);
    EXPECT_EQ(child.output.substr(space + 1), want) << "limit " << limit;
  }
}

TEST(DirentsTest, NamesOfEveryLength) {
  // Names end in the last word of their record, wherever in it: every length there can be.
  FixtureTree tree;
  std::vector<Dirent> want;
  for (size_t len = 1; len <= 255; ++len) {
    std::string name(len, 'a' + len % 26);
    name[0] = static_cast<char>('A' + len % 26);
    tree.AddOne("d/" + name);
    want.push_back({name, false});
  }
  std::vector<Dirent> got = dirents(tree / "d");
  const auto by_name = [](const Dirent& a, const Dirent& b) { return a.name < b.name; };
  std::sort(got.begin(), got.end(), by_name);
  std::sort(want.begin(), want.end(), by_name);
  EXPECT_EQ(got, want);
}

TEST(DirentsTest, EntriesWithTheirListingTypes) {
  FixtureTree tree;
  tree.Add({"d/sub/", "d/file", "d/link -> sub", "d/.hidden"});
  std::vector<Dirent> got = dirents(tree / "d");
  std::sort(got.begin(), got.end(),
            [](const Dirent& a, const Dirent& b) { return a.name < b.name; });
  EXPECT_EQ(got, (std::vector<Dirent>{
                     {".hidden", false}, {"file", false}, {"link", false}, {"sub", true}}));
  testing::LogCapture log(&config::Log());
  EXPECT_TRUE(dirents(tree / "absent").empty());
  EXPECT_TRUE(dirents(tree / "d/file").empty());
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{
                "读取目录: open " + (tree / "absent") + ": no such file or directory",
                "读取目录: open " + (tree / "d/file") + ": not a directory"}));
}

// A file system whose listing gives no types, as some do: every entry's type is unknown. The
// file `vanish`, when set, is removed right after the first read of its directory, before its
// type is looked up.
class UntypedEnv : public testing::TestEnv {
 public:
  std::string vanish;
  long ReadDirectory(int fd, char* buf, size_t size, env::DirPath& path) override {
    const long n = TestEnv::ReadDirectory(fd, buf, size, path);
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf + off);
      d->d_type = DT_UNKNOWN;
      off += d->d_reclen;
    }
    if (n > 0 && !vanish.empty()) {
      EXPECT_EQ(::unlink(vanish.c_str()), 0);
      vanish.clear();
    }
    return n;
  }
};

TEST(DirentsTest, EntriesWithoutATypeAreTypedByLstat) {
  FixtureTree tree;
  tree.Add({"d/sub/qq.exe", "d/file", "d/link -> sub", "d/gone"});
  UntypedEnv env;
  env.vanish = tree / "d/gone";
  DirLister lister(&env);
  Listing listing;
  lister.List(tree / "d", true, &listing);
  EXPECT_TRUE(listing.read_error.ok()) << listing.read_error;
  std::vector<Dirent> got;
  for (size_t i = 0; i < listing.entries.size(); ++i) {
    got.push_back({std::string(listing.entries.name(i)), listing.entries.is_dir(i)});
  }
  std::sort(got.begin(), got.end(),
            [](const Dirent& a, const Dirent& b) { return a.name < b.name; });
  EXPECT_EQ(got, (std::vector<Dirent>{{"file", false}, {"link", false}, {"sub", true}}));

  // And the walk goes into the directories it found so.
  ScopedBlackList black({{"QQ", "qq.exe", "false"}});
  for (int threads : {1, kListingSlots}) {
    UntypedEnv rooted;
    rooted.SetFsRoot(tree.root());
    WalkOptions opt;
    opt.env = &rooted;
    EXPECT_EQ(Render(WalkAsRoot(tree, false, threads, opt)), "QQ:[/d/sub/qq.exe]") << threads;
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, WalkerTest, ::testing::Values(1, kListingSlots),
                         [](const auto& info) { return "T" + std::to_string(info.param); });

}  // namespace
}  // namespace dulm::app
