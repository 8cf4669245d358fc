/*
 * Runs RemoveFindings on real files in a fixture tree that stands in for "/", and holds its log
 * lines and its counts against what is left on disk. A test adds entries, adjusts the options that
 * RemovalTest::Options() returns and makes one or more passes. Findings name paths as the walk
 * sees them, with a leading slash, while `t_ / ...` takes them relative to the fixture's root. The
 * captured log grows from pass to pass, so a later pass is judged by its counts or by the messages
 * after a remembered position. Tests that hand files to other uids need the privilege to change
 * owners.
 */
#include "app/removal.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "absl/strings/str_join.h"
#include "app/walk_testing.h"
#include "gtest/gtest.h"
#include "platform/testing/files.h"
#include "platform/testing/fixture_mount.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/test_env.h"
#include "quarantine/quarantine.h"

namespace dulm::app {
namespace {

// Looks at the entry itself and not at what it points to. With stat() a dangling link would seem
// absent even before its removal, and the checks on /opt/dangling would prove nothing.
bool Lexists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Puts the four counters in one string, so that a single comparison shows them all when it fails.
// Every (row, path) counts once, so they add up to the number of pairs in the findings.
std::string Counts(const RemovalCounts& c) {
  return "removed=" + std::to_string(c.removed) + " quarantined=" + std::to_string(c.quarantined) +
         " kept=" + std::to_string(c.kept) + " failed=" + std::to_string(c.failed);
}

// GoogleTest makes a new fixture object for each test, so neither files nor log messages carry
// over from one test to the next.
class RemovalTest : public ::testing::Test {
 protected:
  RemovalTest() { env_.SetFsRoot(t_.root()); }
  RemovalOptions Options() {
    // The limit, `remove_under` and dpkg's directory keep their defaults here; a test whose result
    // hangs on one of them sets it. The returned options point at env_, so they must not outlive
    // the fixture.
    RemovalOptions o;
    o.env = &env_;
    o.home = "/home/agent";
    return o;
  }
  // A listening Unix socket at `rel`, closed at once (the socket file stays).
  void MakeSocket(const std::string& rel) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = t_ / rel;
    // sun_path is a small fixed array, and snprintf would cut a longer path short and have the
    // socket made under another name. The strict comparison leaves room for the terminating null.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // It is bind() that creates the socket file, and closing the descriptor does not remove it.
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    ::close(fd);
  }
  FixtureTree t_;
  testing::TestEnv env_;  // the fixture as "/"
  testing::LogCapture log_{&config::Log()};
};

TEST_F(RemovalTest, OutcomeOfEachKindOfPath) {
  // In this notation a trailing slash makes a directory and `a -> b` a symbolic link; the rest are
  // files.
  t_.Add({"opt/qq.exe", "opt/full/qq/inside", "opt/empty/", "opt/link -> qq-target",
          "opt/qq-target", "opt/dangling -> absent", "home/agent/logs/qq.exe",
          "home/agentx/qq.exe", "real/qq.exe", "opt/via -> ../real"});
  ASSERT_EQ(0, ::mkfifo((t_ / "opt/fifo").c_str(), 0600));
  MakeSocket("opt/sock");
  // /home/agentx only shares its first letters with the agent's home and must go, while
  // //home/agent is that home in spite of the doubled slash. /opt/via/qq.exe reaches a real file,
  // but through a linked directory.
  Findings f = {
      {"A", {"/opt/qq.exe", "/opt/full/qq", "/opt/empty", "/opt/link", "/opt/gone",
             "/opt/dangling", "/opt/fifo", "/opt/sock", "/home/agent/logs/qq.exe",
             "//home/agent", "/home/agentx/qq.exe", "/opt/via/qq.exe"}},
      {"B", {"/opt/qq.exe"}},  // removed by row A just before
  };
  RemovalCounts c = RemoveFindings(f, Options());
  EXPECT_EQ(std::vector<std::string>({
                "A/opt/qq.exe", "removed: /opt/qq.exe",
                "A/opt/full/qq", "kept, not empty: /opt/full/qq",
                "A/opt/empty", "removed: /opt/empty",
                "A/opt/link", "removed: /opt/link",
                "A/opt/gone", "kept, vanished: /opt/gone",
                "A/opt/dangling", "removed: /opt/dangling",
                "kept, protected (FIFO): /opt/fifo",
                "kept, protected (socket): /opt/sock",
                "kept, protected (the agent's home): /home/agent/logs/qq.exe",
                "kept, protected (the agent's home): //home/agent",
                "A/home/agentx/qq.exe", "removed: /home/agentx/qq.exe",
                "A/opt/via/qq.exe",
                "kept, failed (too many levels of symbolic links): /opt/via/qq.exe",
                "B/opt/qq.exe", "kept, vanished: /opt/qq.exe",
            }),
            log_.Messages());
  // Thirteen pairs: removed are qq.exe, empty, link, dangling and agentx's file; kept are full/qq,
  // gone, the FIFO, the socket, the two home paths and row B's repeat; the path through the link
  // failed.
  EXPECT_EQ("removed=5 quarantined=0 kept=7 failed=1", Counts(c));
  EXPECT_FALSE(Lexists(t_ / "opt/link"));
  EXPECT_FALSE(Lexists(t_ / "opt/dangling"));
  EXPECT_TRUE(Lexists(t_ / "opt/qq-target"));  // a link goes, never its target
  EXPECT_TRUE(Lexists(t_ / "opt/fifo"));
  EXPECT_TRUE(Lexists(t_ / "opt/sock"));
  EXPECT_TRUE(Lexists(t_ / "home/agent/logs/qq.exe"));
  EXPECT_TRUE(Lexists(t_ / "real/qq.exe"));
}

TEST_F(RemovalTest, PackageFilesAreKeptByPathOrUnderALinkedDirectory) {
  // dpkg lists /opt/vendor/bin/cat under a linked directory, the walk finds it under its target.
  t_.Add({"opt/vendor/bin/ls", "opt/vendor/bin/cat", "opt/vendor/bin/mine", "usr/local/bin/ls",
          "opt/old -> vendor", "opt/vendor/doc/ls/", "usr/bin/mine"});
  std::filesystem::create_directories(t_ / "var/lib/dpkg/info");
  // The list also names the parent directories /opt and /opt/vendor. They must not protect what
  // merely lies below them, or /opt/vendor/bin/mine would stay.
  testing::WriteFile(t_ / "var/lib/dpkg/info/vendor.list",
                     "/.\n/opt\n/opt/vendor\n/opt/vendor/bin/ls\n/opt/old/bin/cat\n"
                     "/opt/vendor/doc/ls\n");
  testing::WriteFile(t_ / "var/lib/dpkg/info/other:amd64.list", "/opt/vendor/bin/zz\n");
  // Only the .list files say what a package owns: `mine` appears here alone and is still removed.
  testing::WriteFile(t_ / "var/lib/dpkg/info/vendor.md5sums", "x  opt/vendor/bin/mine\n");
  // /usr/local/bin/ls has the base name of a packaged file but is another file, so it goes.
  // /opt/vendor/doc/ls shows that a listed directory is kept like a listed file.
  Findings f = {{"A", {"/opt/vendor/bin/ls", "/opt/vendor/bin/cat", "/opt/vendor/bin/mine",
                       "/usr/local/bin/ls", "/opt/vendor/doc/ls", "/usr/bin/mine"}}};
  RemovalCounts c = RemoveFindings(f, Options());
  EXPECT_EQ(std::vector<std::string>({
                "kept, protected (package vendor): /opt/vendor/bin/ls",
                "kept, protected (package vendor): /opt/vendor/bin/cat",
                "A/opt/vendor/bin/mine", "removed: /opt/vendor/bin/mine",
                "A/usr/local/bin/ls", "removed: /usr/local/bin/ls",
                "kept, protected (package vendor): /opt/vendor/doc/ls",
                "kept, protected (system location): /usr/bin/mine",
            }),
            log_.Messages());
  EXPECT_TRUE(c.read_dpkg);
  EXPECT_TRUE(Lexists(t_ / "opt/vendor/bin/cat"));
}

TEST_F(RemovalTest, OnlyBelowThePlacesOfUsersAndAddOnSoftwareIsRemoved) {
  // A merged-/usr system without a dpkg database: whatever a blacklist row matches elsewhere
  // stays, from the accounts to the C library that dulmctl itself needs.
  const std::vector<std::string> kSystem = {
      "/etc/passwd", "/etc/shadow", "/etc/machine-id", "/var/lib/dpkg/status",
      "/var/lib/dpkg/diversions", "/var/lib/dpkg/info/coreutils.list",
      "/usr/bin/vi.distrib", "/usr/lib/x86_64-linux-gnu/libc.so.6", "/var/lib/rpm/rpmdb.sqlite",
      "/var/lib/snapd/snaps/core_1.snap", "/var/lib/flatpak/app/x", "/snap/bin/x",
      "/etc/systemd/system/x.service", "/etc/alternatives/editor", "/usr/sbin/dulmctl",
      "/usr/localx/tool", "/optical/tool", "/x", "//etc/passwd", "/opt", "/home",
  };
  const std::vector<std::string> kUsers = {
      "/home/u/x", "/root/x", "/opt/v/x", "/usr/local/bin/x", "/srv/x", "/tmp/x",
      "/var/tmp/x", "/media/u/x", "/mnt/x", "/run/media/u/x",
  };
  for (const std::string& p : kSystem) {
    // This one is made as a link, to show that the place of the link decides and not its target.
    if (p == "/etc/alternatives/editor") {
      t_.Add({"etc/alternatives/editor -> /usr/bin/vi.distrib"});
    } else if (p != "//etc/passwd") {
      // Add() gets the path without its leading slash. /opt and /home need a trailing one to
      // become directories; //etc/passwd is the file that /etc/passwd already made.
      t_.Add({p.substr(1) + (p == "/opt" || p == "/home" ? "/" : "")});
    }
  }
  Findings f = {{"A", kSystem}};
  RemovalOptions o = Options();
  // The fixture has a coreutils.list in the usual place; pointing elsewhere leaves the location as
  // the one possible reason.
  o.dpkg_info = "/nonexistent";
  RemovalCounts c = RemoveFindings(f, o);
  std::vector<std::string> want;
  for (const std::string& p : kSystem) want.push_back("kept, protected (system location): " + p);
  EXPECT_EQ(want, log_.Messages());
  EXPECT_EQ("removed=0 quarantined=0 kept=21 failed=0", Counts(c));
  for (const std::string& p : kSystem) EXPECT_TRUE(Lexists(t_.root() + p)) << p;

  for (const std::string& p : kUsers) t_.Add({p.substr(1)});
  // All ten belong to one owner, so this also needs a default limit of at least 10.
  c = RemoveFindings({{"A", kUsers}}, o);
  EXPECT_EQ("removed=10 quarantined=0 kept=0 failed=0", Counts(c));
  for (const std::string& p : kUsers) EXPECT_FALSE(Lexists(t_.root() + p)) << p;
}

// Report mode: what would be removed is kept with its own line; protection and the limit are
// said as in enforce mode, and nothing is touched.
TEST_F(RemovalTest, ReportOnlyKeepsEveryPathAndSaysSo) {
  t_.Add({"srv/a.exe", "srv/dir/", "etc/b.exe", "srv/over1", "srv/over2", "srv/over3"});
  // These three put uid 65534 over the limit of 2. The two that stay with the test's own uid,
  // a.exe and dir, just reach it and are handled normally.
  for (const char* p : {"srv/over1", "srv/over2", "srv/over3"}) {
    ASSERT_EQ(0, ::lchown((t_ / p).c_str(), 65534, 65534));
  }
  RemovalOptions o = Options();
  o.dpkg_info = "/nonexistent";
  o.report_only = true;
  o.limit = 2;
  RemovalCounts c = RemoveFindings({{"A", {"/srv/a.exe", "/srv/dir", "/etc/b.exe", "/srv/gone",
                                           "/srv/over1", "/srv/over2", "/srv/over3"}}},
                                   o);
  EXPECT_EQ((std::vector<std::string>{
                "removal limit: uid 65534 has 3 paths to remove, more than 2; none of them removed",
                "kept, report-only: /srv/a.exe", "kept, report-only: /srv/dir",
                "kept, protected (system location): /etc/b.exe", "A/srv/gone",
                "kept, vanished: /srv/gone"}),
            log_.Messages());
  // Two report-only, one protected, one vanished and three held back by the limit make seven.
  EXPECT_EQ("removed=0 quarantined=0 kept=7 failed=0", Counts(c));
  for (const char* p : {"/srv/a.exe", "/srv/dir", "/etc/b.exe", "/srv/over1"}) {
    EXPECT_TRUE(Lexists(t_.root() + p)) << p;
  }
}

// The allow list keeps what it covers, with its own line and an audit line naming the entry,
// and what it keeps does not count towards an owner's limit.
TEST_F(RemovalTest, AllowListKeepsWhatItCoversOutsideTheLimit) {
  // All four files given to uid 65534 below would exceed the limit of 1. The allow list covers
  // three, which leaves keep.exe2 alone: 1 is not more than 1, so it is removed.
  t_.Add({"srv/keep.exe", "srv/keep.exe2", "opt/tools/a", "opt/tools/sub/b", "etc/c.exe"});
  for (const char* p : {"srv/keep.exe", "srv/keep.exe2", "opt/tools/a", "opt/tools/sub/b"}) {
    ASSERT_EQ(0, ::lchown((t_ / p).c_str(), 65534, 65534));
  }
  // The first entry covers that exact path and not keep.exe2; the one ending in a slash covers
  // what is below it at any depth. /etc/c.exe is listed to show that protection is decided before
  // the allow list.
  const config::AllowList allow{{"/srv/keep.exe", "/opt/tools/", "/etc/c.exe"}};
  const log::ActionLog actions(t_ / "actions.log", "check", &env_);
  RemovalOptions o = Options();
  o.dpkg_info = "/nonexistent";
  o.allow = &allow;
  o.actions = &actions;
  o.limit = 1;
  RemovalCounts c = RemoveFindings(
      {{"A", {"/srv/keep.exe", "/opt/tools/a", "/opt/tools/sub/b", "/srv/keep.exe2", "/etc/c.exe"}}},
      o);
  EXPECT_EQ((std::vector<std::string>{"kept, allowed: /srv/keep.exe", "kept, allowed: /opt/tools/a",
                                      "kept, allowed: /opt/tools/sub/b", "A/srv/keep.exe2",
                                      "removed: /srv/keep.exe2",
                                      "kept, protected (system location): /etc/c.exe"}),
            log_.Messages());
  EXPECT_EQ("removed=1 quarantined=0 kept=4 failed=0", Counts(c));
  EXPECT_TRUE(Lexists(t_ / "opt/tools/sub/b"));
  const std::string trail = testing::ReadFile(t_ / "actions.log");
  EXPECT_NE(trail.find(" action=kept path=/opt/tools/sub/b row=A uid=65534 reason=allowed "
                       "entry=/opt/tools/ by=check\n"),
            std::string::npos)
      << trail;
  EXPECT_EQ(trail.find("/etc/c.exe"), std::string::npos) << trail;  // protected: the log only
}

TEST_F(RemovalTest, DpkgListsAreReadOnlyWhenSomethingWouldBeRemoved) {
  // A list exists, so a false read_dpkg below means that the pass had no need of it, not that
  // there was none to read.
  t_.Add({"var/lib/dpkg/info/x.list"});
  ASSERT_EQ(0, ::mkfifo((t_ / "fifo").c_str(), 0600));
  EXPECT_FALSE(RemoveFindings({}, Options()).read_dpkg);
  EXPECT_FALSE(RemoveFindings({{"A", {"/fifo", "/absent"}}}, Options()).read_dpkg);
  // Without dpkg nothing is protected by it.
  t_.Add({"srv/f"});
  RemovalOptions o = Options();
  o.dpkg_info = "/nonexistent/info";
  RemovalCounts c = RemoveFindings({{"A", {"/srv/f"}}}, o);
  // The flag is set even though the directory does not exist: it tells that the pass went to read
  // the lists, not that it found any.
  EXPECT_TRUE(c.read_dpkg);
  EXPECT_EQ("removed=1 quarantined=0 kept=0 failed=0", Counts(c));
}

TEST_F(RemovalTest, LimitIsPerOwnerOfTheMatchedPath) {
  // uid 65534 has three removable paths (one matched by two rows), uid 1000 one; an absent path
  // and a FIFO count for nobody.
  t_.Add({"tmp/n1", "tmp/n2", "tmp/n3", "tmp/mine"});
  ASSERT_EQ(0, ::mkfifo((t_ / "tmp/fifo").c_str(), 0600));
  for (const char* p : {"tmp/n1", "tmp/n2", "tmp/n3", "tmp/fifo"}) {
    ASSERT_EQ(0, ::lchown((t_ / p).c_str(), 65534, 65534)) << p;
  }
  ASSERT_EQ(0, ::lchown((t_ / "tmp/mine").c_str(), 1000, 1000));
  // /tmp/n1 is named by two rows but is one path for the limit, hence "3 paths" in the log line.
  // In the counts it is two pairs: n1 twice, n2, n3, absent and the FIFO make kept=6.
  Findings f = {{"A", {"/tmp/n1", "/tmp/n2", "/tmp/n3", "/tmp/absent", "/tmp/fifo", "/tmp/mine"}},
                {"B", {"/tmp/n1"}}};
  RemovalOptions o = Options();
  o.limit = 2;
  RemovalCounts c = RemoveFindings(f, o);
  EXPECT_EQ(std::vector<std::string>({
                "removal limit: uid 65534 has 3 paths to remove, more than 2; none of them removed",
                "A/tmp/absent", "kept, vanished: /tmp/absent",
                "kept, protected (FIFO): /tmp/fifo",
                "A/tmp/mine", "removed: /tmp/mine",
            }),
            log_.Messages());
  EXPECT_NE(std::string::npos, log_.Lines()[0].find("level=error"));
  EXPECT_EQ("removed=1 quarantined=0 kept=6 failed=0", Counts(c));
  EXPECT_TRUE(Lexists(t_ / "tmp/n1") && Lexists(t_ / "tmp/n2") && Lexists(t_ / "tmp/n3"));

  o.limit = 3;  // exactly the limit: removed
  // Now 3 is not more than 3; had n1 counted twice, 4 would be. The four kept are absent, the
  // FIFO, `mine`, which the first pass removed, and row B's n1, which row A has just removed.
  EXPECT_EQ("removed=3 quarantined=0 kept=4 failed=0", Counts(RemoveFindings(f, o)));
  EXPECT_FALSE(Lexists(t_ / "tmp/n1") || Lexists(t_ / "tmp/n2") || Lexists(t_ / "tmp/n3"));
}

TEST_F(RemovalTest, CeilingOfTenTimesTheLimitCountsWhatTheOwnersLimitsLeave) {
  // Eleven owners with one path each: more than 10 x 1 to remove, so nothing goes.
  Findings f = {{"A", {}}};
  // Both ends are included, which makes eleven owners, one more than the ceiling of 10 x 1. No
  // owner is over the limit of 1, so the ceiling alone stops this pass.
  for (int uid = 2000; uid <= 2010; ++uid) {
    const std::string p = "tmp/u" + std::to_string(uid);
    t_.Add({p});
    ASSERT_EQ(0, ::lchown((t_ / p).c_str(), uid, uid));
    f[0].second.push_back("/" + p);
  }
  RemovalOptions o = Options();
  o.limit = 1;
  EXPECT_EQ("removed=0 quarantined=0 kept=11 failed=0", Counts(RemoveFindings(f, o)));
  EXPECT_EQ(std::vector<std::string>(
                {"removal limit: 11 paths to remove, more than 10; nothing removed"}),
            log_.Messages());
  EXPECT_TRUE(Lexists(t_ / "tmp/u2000") && Lexists(t_ / "tmp/u2010"));

  // One owner's second path puts that owner over the limit; the ten left are removed.
  t_.Add({"tmp/u2010-second"});
  ASSERT_EQ(0, ::lchown((t_ / "tmp/u2010-second").c_str(), 2010, 2010));
  // Now uid 2010 has 2 paths, more than 1, and both are set aside before the ceiling is checked.
  // The other ten are not more than 10, so they go.
  f[0].second.push_back("/tmp/u2010-second");
  size_t seen = log_.Messages().size();
  EXPECT_EQ("removed=10 quarantined=0 kept=2 failed=0", Counts(RemoveFindings(f, o)));
  EXPECT_EQ("removal limit: uid 2010 has 2 paths to remove, more than 1; none of them removed",
            log_.Messages().at(seen));
  EXPECT_FALSE(Lexists(t_ / "tmp/u2000"));
  EXPECT_TRUE(Lexists(t_ / "tmp/u2010") && Lexists(t_ / "tmp/u2010-second"));

  // A limit of 0 removes nothing, whoever the owners are, with one line.
  seen = log_.Messages().size();
  o.limit = 0;
  // Of the twelve pairs ten are gone already, so the line speaks of 2 paths. A pass stopped this
  // way logs nothing for single paths, not even for the vanished ones.
  EXPECT_EQ("removed=0 quarantined=0 kept=12 failed=0", Counts(RemoveFindings(f, o)));
  const std::vector<std::string> m = log_.Messages();
  EXPECT_EQ(std::vector<std::string>(
                {"removal limit: 2 paths to remove, more than 0; nothing removed"}),
            std::vector<std::string>(m.begin() + seen, m.end()));
}

TEST_F(RemovalTest, RegularFilesGoIntoQuarantineWhereItCan) {
  // The fixture on a tmpfs of its own, where the quarantine folder of "/" is made.
  dulm::testing::FixtureMount mount(t_.root());
  if (!mount.ok()) GTEST_SKIP() << mount.error();
  t_.Add({"srv/f", "srv/g", "srv/l -> f", "srv/d/", "srv/ro/h"});
  quarantine::Quarantine::Options qo;
  qo.env = &env_;
  qo.tops = {"/", "/srv/ro"};
  qo.days = 30;
  // A folder of that name that a user made (wrong mode) is not used: the file is unlinked.
  std::filesystem::create_directories(t_ / "srv/ro/.dulm-quarantine");
  // Set explicitly, because the mode that create_directories gives depends on the umask.
  ASSERT_EQ(0, ::chmod((t_ / "srv/ro/.dulm-quarantine").c_str(), 0777));
  quarantine::Quarantine q(qo);
  RemovalOptions o = Options();
  o.quarantine = &q;
  // The link and the directory are removed plainly, as only regular files are moved; /srv/ro/h is
  // the regular file that cannot be.
  RemovalCounts c = RemoveFindings({{"A", {"/srv/l", "/srv/d", "/srv/f", "/srv/ro/h"}}}, o);
  std::vector<std::string> m = log_.Messages();
  // Must stop the test on a mismatch, since the checks below index up to m[7].
  ASSERT_EQ(8u, m.size()) << absl::StrJoin(m, "\n");
  EXPECT_EQ("A/srv/l removed: /srv/l A/srv/d removed: /srv/d A/srv/f",
            absl::StrJoin(m.begin(), m.begin() + 5, " "));
  EXPECT_TRUE(m[5].starts_with("quarantined ") && m[5].ends_with(": /srv/f")) << m[5];
  // The id is what lies between "quarantined ", 12 characters, and ": /srv/f", 8 characters.
  const std::string id = m[5].substr(12, m[5].size() - 12 - 8);
  EXPECT_TRUE(Lexists(t_ / (".dulm-quarantine/files/" + id))) << id;
  EXPECT_EQ("A/srv/ro/h", m[6]);
  EXPECT_TRUE(
      m[7].starts_with("removed, not quarantined (quarantine folder /srv/ro/.dulm-quarantine"))
      << m[7];
  EXPECT_TRUE(m[7].ends_with("): /srv/ro/h")) << m[7];
  EXPECT_EQ("removed=3 quarantined=1 kept=0 failed=0", Counts(c));
  EXPECT_FALSE(Lexists(t_ / "srv/f") || Lexists(t_ / "srv/ro/h"));
}

// At every resolution of a path, swaps /home/u/app for a link to /home/u/other (someone
// else's files of the same names) or back: a user who swaps a link while the pass runs.
class SwappingEnv : public testing::TestEnv {
 public:
  explicit SwappingEnv(std::string root) : root_(std::move(root)) { SetFsRoot(root_); }
  // Serves as a hook into the lookup, which asks this before it resolves a path. If lookups
  // stopped asking, nothing would be swapped, all the files would be quarantined and the test's
  // check that some were kept would fail.
  bool HasOpenat2() override {
    if (swapping_) Swap();
    return TestEnv::HasOpenat2();
  }
  void Stop() {
    // Ends the swapping first, then puts the real directory back, so that the checks afterwards
    // see the user's own files under /home/u/app.
    swapping_ = false;
    if (linked_) Swap();
  }

 private:
  void Swap() {
    const std::string app = root_ + "/home/u/app", real = root_ + "/home/u/app.real";
    if (linked_) {
      // The link has to go first: rename() does not put a directory in the place of a symbolic
      // link.
      EXPECT_EQ(0, ::unlink(app.c_str()));
      EXPECT_EQ(0, ::rename(real.c_str(), app.c_str()));
    } else {
      EXPECT_EQ(0, ::rename(app.c_str(), real.c_str()));
      EXPECT_EQ(0, ::symlink("other", app.c_str()));
    }
    linked_ = !linked_;
  }
  const std::string root_;
  bool swapping_ = true;
  bool linked_ = false;
};

TEST_F(RemovalTest, LinkSwappedWhileThePassRunsLeavesEveryOutcomeLineTrue) {
  dulm::testing::FixtureMount mount(t_.root());
  if (!mount.ok()) GTEST_SKIP() << mount.error();
  Findings f = {{"A", {}}};
  for (int i = 0; i < 12; ++i) {
    const std::string name = "f" + std::to_string(i);
    // The same names exist in both directories, so a lookup that followed the link would find a
    // file there and act on the wrong one.
    t_.Add({"home/u/app/" + name, "home/u/other/" + name});
    f[0].second.push_back("/home/u/app/" + name);
  }
  SwappingEnv env(t_.root());
  quarantine::Quarantine::Options qo;
  qo.env = &env;
  qo.tops = {"/"};
  qo.now = qo.reported = 1767085200;
  qo.days = 30;
  quarantine::Quarantine q(qo);
  RemovalOptions o = Options();
  o.env = &env;
  o.quarantine = &q;
  const RemovalCounts c = RemoveFindings(f, o);
  env.Stop();

  int quarantined = 0, kept = 0;
  for (const std::string& path : f[0].second) {
    std::string outcome;
    for (const std::string& m : log_.Messages()) {
      // The ": " in front picks the outcome line and passes over the row line "A/home/...". It
      // also keeps f1 apart from f11. Without a match `outcome` stays empty and fails the "kept, "
      // check below.
      if (m.ends_with(": " + path)) outcome = m;
    }
    SCOPED_TRACE(outcome);
    if (outcome.starts_with("quarantined ")) {
      ++quarantined;
      EXPECT_FALSE(Lexists(t_.root() + path)) << "said quarantined, still there";
      const std::string id = outcome.substr(12, outcome.find(':') - 12);
      EXPECT_TRUE(Lexists(t_ / (".dulm-quarantine/files/" + id))) << "not in the folder";
    } else {
      ++kept;
      EXPECT_TRUE(outcome.starts_with("kept, ")) << "neither quarantined nor kept";
      EXPECT_TRUE(Lexists(t_.root() + path)) << "said kept, gone";
    }
  }
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(Lexists(t_ / ("home/u/other/f" + std::to_string(i))));
  // Both kinds must occur, or the swap did not hit the pass in both of its states.
  EXPECT_GT(quarantined, 0);
  EXPECT_GT(kept, 0);
  // The local `kept` counts every line that starts with "kept, ", including "kept, failed (...)",
  // which the pass books under failed. The difference to c.kept is therefore the number of
  // failures.
  EXPECT_EQ("removed=0 quarantined=" + std::to_string(quarantined) + " kept=" +
                std::to_string(c.kept) + " failed=" + std::to_string(kept - c.kept),
            Counts(c));
}

}  // namespace
}  // namespace dulm::app
