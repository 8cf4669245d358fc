#include "app/pass_over.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "app/walk_testing.h"
#include "app/walker.h"
#include "gtest/gtest.h"
#include "platform/testing/fixture_mount.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/test_env.h"

namespace dulm::app {
namespace {

TEST(PassOverTest, NamesByParentDirectory) {
  PassOver p;
  for (const char* path : {"/proc", "/dev/", "//home//ann/remote", "/proc", "/", "rel/x", ""}) {
    p.Add(path);
  }
  EXPECT_EQ("/proc /dev /home/ann/remote", absl::StrJoin(p.paths(), " "));
  EXPECT_EQ("proc dev", absl::StrJoin(*p.NamesIn("/"), " "));
  EXPECT_EQ("proc dev", absl::StrJoin(*p.NamesIn(""), " "));
  EXPECT_EQ("remote", absl::StrJoin(*p.NamesIn("/home/ann"), " "));
  EXPECT_EQ(nullptr, p.NamesIn("/home"));
  EXPECT_EQ(nullptr, p.NamesIn("/home/an"));
  EXPECT_TRUE(Contains(p.NamesIn("/"), "dev"));
  EXPECT_FALSE(Contains(p.NamesIn("/"), "de"));
  EXPECT_FALSE(Contains(nullptr, "dev"));
}

// The mount table of a machine whose "/" is the fixture `root`.
std::string Table(const std::string& root) {
  std::string r = root;
  const char* lines[] = {
      "1 0 8:1 / {R} rw - ext4 /dev/sda1 rw",
      "2 1 0:2 / {R}/proc rw - proc proc rw",
      "3 1 0:3 / {R}/dev rw - devtmpfs udev rw",
      "4 1 0:4 / {R}/net rw - nfs4 srv:/x rw",
      "5 1 0:5 / {R}/stack rw - tmpfs tmpfs rw",
      "6 1 0:6 / {R}/stack rw - cifs //srv/x rw",   // covers the tmpfs
      "7 1 0:7 / {R}/sys rw - sysfs sysfs rw",
      "8 1 0:8 / {R}/sys rw - tmpfs tmpfs rw",      // covers the sysfs: walked
      "9 1 0:9 / {R}/data rw - ext4 /dev/sdb1 rw",
      "10 1 0:10 / {R}/user rw - ext4 /dev/sdc1 rw",
      "11 1 0:11 / {R}/my\\040share rw - fuse.sshfs a@b:/ rw",
      "12 0 0:12 / /elsewhere/proc rw - proc proc rw",  // not below the fixture root
      "13 1 0:13 / {R}/srv/shadow/mq rw - mqueue mqueue rw",
      "14 1 0:14 / {R}/srv/shadow rw - tmpfs tmpfs rw",  // covers the mqueue: mq is walked
      "15 13 0:15 / {R}/srv/shadow/mq/p rw - proc proc rw",  // on the covered mqueue
      "16 1 0:16 / {R}/media rw - tmpfs tmpfs rw",
      "17 16 0:17 / {R}/media/cd rw - proc proc rw",  // on the tmpfs: passed over
      "18 1 0:18 / {R}/opt rw - proc proc rw",
      "19 18 0:19 / {R}/opt rw - tmpfs tmpfs rw",  // stacked on the proc: walked
  };
  std::string text;
  for (std::string line : lines) {
    for (size_t at; (at = line.find("{R}")) != std::string::npos;) line.replace(at, 3, r);
    absl::StrAppend(&text, line, "\n");
  }
  return text;
}

void MakeFolder(const std::string& path, mode_t mode) {
  std::filesystem::create_directories(path);
  ASSERT_EQ(0, ::chmod(path.c_str(), mode));
}

TEST(PassOverTest, CheckPassesOverPseudoAndNetworkMountsAndRootOwnedQuarantineFolders) {
  if (::geteuid() != 0) GTEST_SKIP() << "a quarantine folder owned by root needs root";
  FixtureTree t;
  MakeFolder(t / ".dulm-quarantine", 0700);
  MakeFolder(t / "data/.dulm-quarantine", 0700);
  MakeFolder(t / "user/.dulm-quarantine", 0755);  // wrong mode: walked
  MakeFolder(t / "sys/.dulm-quarantine", 0700);
  ASSERT_EQ(0, ::chown((t / "sys/.dulm-quarantine").c_str(), 1000, 0));  // wrong owner: walked
  MakeFolder(t / "net", 0755);
  std::filesystem::create_directory_symlink(t / "data", t / "link");

  testing::LogCapture log(&config::Log());
  absl::StatusOr<mounts::MountTable> table = mounts::MountTable::Parse(Table(t.root()));
  ASSERT_TRUE(table.ok()) << table.status();
  PassOver p = CheckPassOver(table, t.root());
  EXPECT_EQ("/.dulm-quarantine /proc /dev /net /stack /data/.dulm-quarantine /my share /media/cd",
            absl::StrJoin(p.paths(), " "));
  EXPECT_EQ(std::vector<std::string>{
                "mount points passed over: [/proc /dev /net /stack /my share /media/cd]"},
            log.Messages());

  // Without a fixture root the table's paths are the walk's, the one outside the fixture too.
  PassOver all = CheckPassOver(table);
  std::vector<std::string> expected;
  for (const std::string& path : p.paths()) expected.push_back(t.root() + path);
  expected.insert(expected.end() - 1, "/elsewhere/proc");  // in table order
  EXPECT_EQ(expected, all.paths());
}

// A pseudo file system covered by a tmpfs mounted later above it: the user's own directory of
// the same path on the tmpfs is walked and its match found.
TEST(PassOverTest, ACoveredPseudoMountHidesNothing) {
  FixtureTree t;
  dulm::testing::FixtureMount fixture(t.root());
  if (!fixture.ok()) GTEST_SKIP() << fixture.error();
  t.Add({"srv/shadow/mq/"});
  ASSERT_EQ(0, ::mount("mqueue", (t / "srv/shadow/mq").c_str(), "mqueue", 0, nullptr));
  ASSERT_EQ(0, ::mount("tmpfs", (t / "srv/shadow").c_str(), "tmpfs", 0, "size=1m"));
  t.Add({"srv/shadow/mq/qq.exe"});  // on the tmpfs
  ScopedBlackList black({{"QQ", "qq.exe", "false"}});
  testing::LogCapture log(&config::Log());
  PassOver p = CheckPassOver(mounts::MountTable::Read(), t.root());
  EXPECT_EQ(std::find(p.paths().begin(), p.paths().end(), "/srv/shadow/mq"), p.paths().end())
      << absl::StrJoin(p.paths(), " ");
  testing::TestEnv env;
  env.SetFsRoot(t.root());
  WalkOptions options;
  options.env = &env;
  options.pass_over = &p;
  ResultMap result;
  walkDir(0, result, "/", false, options);
  EXPECT_EQ("QQ:[/srv/shadow/mq/qq.exe]", Render(result));
  (void)::umount2((t / "srv/shadow").c_str(), MNT_DETACH);
  (void)::umount2((t / "srv/shadow/mq").c_str(), MNT_DETACH);
}

TEST(PassOverTest, UnreadableTablePassesOverNothingWithOneErrorLine) {
  testing::LogCapture log(&config::Log());
  PassOver p = CheckPassOver(mounts::MountTable::Read("/nonexistent/mountinfo"));
  EXPECT_TRUE(p.empty());
  ASSERT_EQ(1u, log.Lines().size());
  EXPECT_NE(std::string::npos, log.Lines()[0].find(
      "level=error msg=\"mount table: open /nonexistent/mountinfo: no such file or directory\""))
      << log.Lines()[0];
}

}  // namespace
}  // namespace dulm::app
