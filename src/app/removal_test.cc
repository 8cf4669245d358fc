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
#include "platform/testing/test_env.h"
#include "quarantine/quarantine.h"

namespace dulm::app {
namespace {

bool Lexists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string Counts(const RemovalCounts& c) {
  return "removed=" + std::to_string(c.removed) + " quarantined=" + std::to_string(c.quarantined) +
         " kept=" + std::to_string(c.kept) + " failed=" + std::to_string(c.failed);
}

class RemovalTest : public ::testing::Test {
 protected:
  RemovalTest() { env_.SetFsRoot(t_.root()); }
  RemovalOptions Options() {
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
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    ::close(fd);
  }
  FixtureTree t_;
  testing::TestEnv env_;  // the fixture as "/"
  LogCapture log_;
};

TEST_F(RemovalTest, OutcomeOfEachKindOfPath) {
  t_.Add({"opt/qq.exe", "opt/full/qq/inside", "opt/empty/", "opt/link -> qq-target",
          "opt/qq-target", "opt/dangling -> absent", "home/agent/logs/qq.exe",
          "home/agentx/qq.exe", "real/qq.exe", "opt/via -> ../real"});
  ASSERT_EQ(0, ::mkfifo((t_ / "opt/fifo").c_str(), 0600));
  MakeSocket("opt/sock");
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
  // A merged /usr: dpkg lists /bin/cat, the walk finds /usr/bin/cat.
  t_.Add({"usr/bin/ls", "usr/bin/cat", "usr/bin/mine", "usr/local/bin/ls", "bin -> usr/bin",
          "usr/share/doc/ls/"});
  std::filesystem::create_directories(t_ / "var/lib/dpkg/info");
  testing::WriteFile(t_ / "var/lib/dpkg/info/coreutils.list",
                     "/.\n/usr\n/usr/bin\n/usr/bin/ls\n/bin/cat\n/usr/share/doc/ls\n");
  testing::WriteFile(t_ / "var/lib/dpkg/info/other:amd64.list", "/usr/bin/zz\n");
  testing::WriteFile(t_ / "var/lib/dpkg/info/coreutils.md5sums", "x  usr/bin/mine\n");
  Findings f = {{"A", {"/usr/bin/ls", "/usr/bin/cat", "/usr/bin/mine", "/usr/local/bin/ls",
                       "/usr/share/doc/ls"}}};
  RemovalCounts c = RemoveFindings(f, Options());
  EXPECT_EQ(std::vector<std::string>({
                "kept, protected (package coreutils): /usr/bin/ls",
                "kept, protected (package coreutils): /usr/bin/cat",
                "A/usr/bin/mine", "removed: /usr/bin/mine",
                "A/usr/local/bin/ls", "removed: /usr/local/bin/ls",
                "kept, protected (package coreutils): /usr/share/doc/ls",
            }),
            log_.Messages());
  EXPECT_TRUE(c.read_dpkg);
  EXPECT_TRUE(Lexists(t_ / "usr/bin/cat"));
}

TEST_F(RemovalTest, DpkgListsAreReadOnlyWhenSomethingWouldBeRemoved) {
  t_.Add({"var/lib/dpkg/info/x.list"});
  ASSERT_EQ(0, ::mkfifo((t_ / "fifo").c_str(), 0600));
  EXPECT_FALSE(RemoveFindings({}, Options()).read_dpkg);
  EXPECT_FALSE(RemoveFindings({{"A", {"/fifo", "/absent"}}}, Options()).read_dpkg);
  // Without dpkg nothing is protected by it.
  t_.Add({"f"});
  RemovalOptions o = Options();
  o.dpkg_info = "/nonexistent/info";
  RemovalCounts c = RemoveFindings({{"A", {"/f"}}}, o);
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
  EXPECT_EQ("removed=3 quarantined=0 kept=4 failed=0", Counts(RemoveFindings(f, o)));
  EXPECT_FALSE(Lexists(t_ / "tmp/n1") || Lexists(t_ / "tmp/n2") || Lexists(t_ / "tmp/n3"));
}

TEST_F(RemovalTest, CeilingOfTenTimesTheLimitCountsWhatTheOwnersLimitsLeave) {
  // Eleven owners with one path each: more than 10 x 1 to remove, so nothing goes.
  Findings f = {{"A", {}}};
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
  t_.Add({"f", "g", "l -> f", "d/", "ro/h"});
  quarantine::Quarantine::Options qo;
  qo.env = &env_;
  qo.tops = {"/", "/ro"};
  qo.days = 30;
  // A folder of that name that a user made (wrong mode) is not used: the file is unlinked.
  std::filesystem::create_directories(t_ / "ro/.dulm-quarantine");
  ASSERT_EQ(0, ::chmod((t_ / "ro/.dulm-quarantine").c_str(), 0777));
  quarantine::Quarantine q(qo);
  RemovalOptions o = Options();
  o.quarantine = &q;
  RemovalCounts c = RemoveFindings({{"A", {"/l", "/d", "/f", "/ro/h"}}}, o);
  std::vector<std::string> m = log_.Messages();
  ASSERT_EQ(8u, m.size()) << absl::StrJoin(m, "\n");
  EXPECT_EQ("A/l removed: /l A/d removed: /d A/f", absl::StrJoin(m.begin(), m.begin() + 5, " "));
  EXPECT_TRUE(m[5].starts_with("quarantined ") && m[5].ends_with(": /f")) << m[5];
  const std::string id = m[5].substr(12, m[5].size() - 12 - 4);
  EXPECT_TRUE(Lexists(t_ / (".dulm-quarantine/files/" + id))) << id;
  EXPECT_EQ("A/ro/h", m[6]);
  EXPECT_TRUE(m[7].starts_with("removed, not quarantined (quarantine folder /ro/.dulm-quarantine"))
      << m[7];
  EXPECT_TRUE(m[7].ends_with("): /ro/h")) << m[7];
  EXPECT_EQ("removed=3 quarantined=1 kept=0 failed=0", Counts(c));
  EXPECT_FALSE(Lexists(t_ / "f") || Lexists(t_ / "ro/h"));
}

}  // namespace
}  // namespace dulm::app
