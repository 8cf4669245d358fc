// Quarantine from outside: the test agent under bubblewrap moves a matched regular file into the
// quarantine folder of its file system instead of unlinking it, and `dulmctl quarantine`, run in
// the same fixture root, lists and restores it.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/e2e/agent_env.h"

namespace dulm::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One row, whose name "Forbidden Tool" comes back in the log, the upload and the records. Its file
// name is in lower case while kName mixes cases, so the matches below also depend on a comparison
// that ignores case.
constexpr char kBlacklist[] =
    R"({"queryDiskIllegalSoftware":{"rows":[{"name":"Forbidden Tool",)"
    R"("illegalSoftwareName":"dulmforbidden-tool.exe","concurrence":"false"}],)"
    R"("results":1},"success":true})";
constexpr char kName[] = "DulmForbidden-Tool.EXE";

// The result of one dulmctl run. A status of -1 means that waiting for the child gave no exit
// status.
struct ToolRun {
  int status = -1;
  std::string out, err;
};

class QuarantineE2eTest : public ::testing::Test {
 protected:
  void SetUp() override { f_.WriteToken(); }
  // Runs before f_ is destroyed, so the mounts are off the fixture root by then. MNT_DETACH takes
  // a mount away even while something still uses it.
  void TearDown() override {
    for (const std::string& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
  }

  // One agent start with its first check, until the check has logged its records; gives the log.
  // `while_running` runs after the check, while the agent still serves.
  std::string Check(const std::string& binary = DULM_TESTENV_BINARY,
                    const std::function<void()>& while_running = nullptr) {
    // The server and the companion are locals that outlive the agent's run: the agent is ended
    // below, before either goes out of scope.
    OaServer oa(f_, kBlacklist);
    EXPECT_TRUE(oa.Ready()) << "dulm-oa-dev did not start (127.0.0.1:18443 taken?)";
    Companion companion(/*hold=*/false);
    // The log grows over several starts in one test. Waiting from this offset keeps an earlier
    // check's record from ending the wait at once, and returning only the new part lets a test
    // assert that a line is absent from this run.
    const size_t before = f_.Log().size();
    auto agent = f_.Start(binary, {"-config", Fixture::kHome});
    EXPECT_TRUE(WaitFor([&] { return f_.Log().find("DirTime:52}", before) != std::string::npos; },
                        absl::Seconds(60), kPoll))
        << f_.Log() << agent->Err();
    EXPECT_TRUE(f_.Serving(20));
    if (while_running) while_running();
    f_.Exit(*agent);
    // Replaces the uploads of an earlier Check, and has to happen while the server object still
    // exists.
    uploads_ = oa.Uploads();
    // A later Check in the same root then starts without this agent's port file.
    std::filesystem::remove(f_.PortFile());
    return f_.Log().substr(before);
  }

  // Runs `dulmctl -home HOME quarantine ARGS` as a process of its own, so successive calls share
  // nothing but the files under the fixture root.
  ToolRun Quarantine(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"-home", Fixture::kHome, "quarantine"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = f_.Start(DULMCTL_BINARY, argv);
    ToolRun r;
    r.status = child->Wait(20).value_or(-1);
    r.out = child->Out();
    r.err = child->Err();
    return r;
  }

  // The id that the outcome line "quarantined <id>: <path>" gives, or empty.
  static std::string IdOf(const std::string& log, const std::string& path) {
    std::smatch m;
    // The path becomes part of the pattern; the paths passed here have no special character but
    // the dot, which also matches itself. The closing quote keeps a longer path from matching. A
    // line with "(copied to ...)" after the id does not match, so the test for copies has its own
    // pattern.
    const std::regex re("quarantined ([0-9]+-[0-9a-f]{8}): " + path + "\"");
    return std::regex_search(log, m, re) ? m[1].str() : "";
  }

  // A tmpfs at `path` inside the fixture root, in a private mount namespace of this test
  // process, which the sandboxes inherit. False when no such namespace can be had.
  bool MountTmpfs(const std::string& path) {
    // Making the whole tree private after unshare keeps the tmpfs from propagating back to the
    // namespace the test came from. Both calls need privileges, and a failure lets the caller skip
    // its test.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return false;
    }
    std::filesystem::create_directories(f_.Host(path));
    if (::mount("tmpfs", f_.Host(path).c_str(), "tmpfs", 0, "mode=0755") != 0) return false;
    // Recorded only after the mount succeeded, so TearDown unmounts nothing that was not mounted
    // here.
    mounts_.push_back(f_.Host(path));
    return true;
  }

  Fixture f_;
  std::string uploads_;
  std::vector<std::string> mounts_;
};

// Describes a file as one comparable string. lstat looks at a link itself, and the octal mode
// includes the type bits: a directory with 0700 gives 40700, a regular file with 0750 gives
// 100750. Size and mtime come last, so a test can compare mode and owner alone by cutting the
// string.
std::string Stat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "absent";
  char buf[96];
  std::snprintf(buf, sizeof buf, "mode=%o uid=%u gid=%u size=%lld mtime=%lld.%09ld", st.st_mode,
                st.st_uid, st.st_gid, static_cast<long long>(st.st_size),
                static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
  return buf;
}

// The whole round trip: the check moves the file, list shows it, restore refuses an occupied path,
// and a second restore brings back content and metadata.
TEST_F(QuarantineE2eTest, MatchIsQuarantinedListedAndRestoredByteForByte) {
  const std::string path = std::string("/opt/demo/bin/") + kName;
  // The length is given because the literal holds a NUL byte: 2 letters, 2 control bytes and 11
  // characters of " tool bytes" make 15, the size the record and the list show below.
  f_.Plant(path, std::string("MZ\0\x01 tool bytes", 15));
  ASSERT_EQ(::chown(f_.Host(path).c_str(), 1234, 5678), 0);
  ASSERT_EQ(::chmod(f_.Host(path).c_str(), 0750), 0);
  // The first entry is the access time, the second the modification time. Its 42 nanoseconds show
  // up below as .000000042, so a loss of precision on the way would fail the test. It is set after
  // the content, since writing would change it again.
  const struct timespec times[2] = {{1700000000, 0}, {1700000001, 42}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f_.Host(path).c_str(), times, 0), 0);
  const std::string before = Stat(f_.Host(path));

  // dulmctl works beside the agent, which holds the scan store.
  ToolRun beside;
  // The list is taken while the agent runs but judged afterwards, because the id is known only
  // from the log that Check returns.
  const std::string log = Check(DULM_TESTENV_BINARY, [&] { beside = Quarantine({"list"}); });
  const std::string id = IdOf(log, path);
  ASSERT_FALSE(id.empty()) << log;
  EXPECT_EQ(beside.status, 0) << beside.err;
  EXPECT_THAT(beside.out, HasSubstr("id=" + id + " "));
  EXPECT_FALSE(Exists(f_.Host(path)));
  // The report and the stored findings are those of a removal.
  const std::string finding = R"({\"Name\":\"Forbidden Tool\",\"Path\":[\")" + path + R"(\"]})";
  // The row's name and the path stand together with no separator: "Forbidden
  // Tool/opt/demo/bin/...".
  EXPECT_THAT(log, HasSubstr("level=info msg=\"Forbidden Tool" + path + "\"\n"));
  // Inside the quoted msg the finding's own quotes are escaped, hence the backslashes; the upload
  // below carries the same finding with plain quotes.
  EXPECT_THAT(log, HasSubstr("msg=\"{Son:[" + finding + "] DirTime:"));
  EXPECT_THAT(uploads_, HasSubstr(R"({"Name":"Forbidden Tool","Path":[")" + path + R"("]})"));

  for (const char* dir : {"", "/files", "/info"}) {
    // 22 characters are exactly "mode=40700 uid=0 gid=0"; size and mtime of the folders are left
    // out.
    EXPECT_EQ(Stat(f_.Host(std::string("/.dulm-quarantine") + dir)).substr(0, 22),
              "mode=40700 uid=0 gid=0")
        << dir;
  }
  // The quarantined file keeps its mode, owner, size and mtime; nothing but its place has changed.
  EXPECT_EQ(Stat(f_.Host("/.dulm-quarantine/files/" + id)), before);
  const std::string info = ReadFile(f_.Host("/.dulm-quarantine/info/" + id));
  // Record values are percent-encoded, so the space in the row's name reads %20 here, while list
  // prints it decoded and in quotes.
  EXPECT_THAT(info, HasSubstr("path=/opt/demo/bin/DulmForbidden-Tool.EXE\nrow=Forbidden%20Tool\n"));
  EXPECT_THAT(info, HasSubstr("\nmode=0750\nuid=1234\ngid=5678\nsize=15\nmtime=1700000001.000000042\n"));

  ToolRun list = Quarantine({"list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_THAT(list.out, HasSubstr("id=" + id + " time="));
  EXPECT_THAT(list.out, HasSubstr(" size=15 row=\"Forbidden Tool\" path=" + path + "\n"));

  // A file that appeared at the path meanwhile is never replaced.
  WriteFile(f_.Host(path), "newer");
  ToolRun refused = Quarantine({"restore", id});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "dulmctl: restore " + id + ": a file exists at " + path +
                             "; nothing changed\n");
  EXPECT_EQ(ReadFile(f_.Host(path)), "newer");
  EXPECT_TRUE(Exists(f_.Host("/.dulm-quarantine/files/" + id)));

  // With the newer file out of the way the same id can be restored, as the refusal left both the
  // item and its record in place.
  ASSERT_EQ(::unlink(f_.Host(path).c_str()), 0);
  ToolRun restored = Quarantine({"restore", id});
  EXPECT_EQ(restored.status, 0) << restored.err;
  EXPECT_EQ(restored.out, "restored " + id + " to " + path + "\n");
  EXPECT_EQ(ReadFile(f_.Host(path)), std::string("MZ\0\x01 tool bytes", 15));
  EXPECT_EQ(Stat(f_.Host(path)), before);
  EXPECT_EQ(Quarantine({"list"}).out, "");
  EXPECT_EQ(Quarantine({"restore", id}).status, 1);  // gone from the quarantine
}

// Three matches on two file systems: /srv lies on that of the root, whose folder belongs to a
// user, and two files lie on the tmpfs, which has no folder yet.
TEST_F(QuarantineE2eTest, UsersFolderIsNotUsedAndAMountedTmpfsGetsItsOwn) {
  if (!MountTmpfs("/mnt/t")) GTEST_SKIP() << "no private mount namespace here";
  f_.Plant(std::string("/srv/") + kName);
  f_.Plant(std::string("/mnt/t/") + kName);
  f_.Plant(std::string("/mnt/t/second/") + kName);
  // The mode is right and the owner, set on the next line, is wrong, so ownership alone makes the
  // agent turn the folder down. It has to exist before the check, or the agent would make its own.
  ASSERT_EQ(::mkdir(f_.Host("/.dulm-quarantine").c_str(), 0700), 0);
  ASSERT_EQ(::chown(f_.Host("/.dulm-quarantine").c_str(), 1000, 1000), 0);

  const std::string log = Check();
  EXPECT_FALSE(Exists(f_.Host(std::string("/srv/") + kName)));
  // The folder turned down is also the one of the home's file system, which would otherwise take a
  // copy, so the match is removed for good.
  EXPECT_THAT(log, HasSubstr("removed, not quarantined (quarantine folder /.dulm-quarantine: not "
                             "a directory owned by root with mode 0700): /srv/" +
                             std::string(kName)));
  // The 25 characters end after the first digit of gid=1000. Together with the next line this
  // shows that the agent neither took over the folder nor put anything into it.
  EXPECT_EQ(Stat(f_.Host("/.dulm-quarantine")).substr(0, 25), "mode=40700 uid=1000 gid=1");
  EXPECT_FALSE(Exists(f_.Host("/.dulm-quarantine/files")));

  const std::string id = IdOf(log, std::string("/mnt/t/") + kName);
  ASSERT_FALSE(id.empty()) << log;
  // "planted" is the content Plant writes when it is given none.
  EXPECT_EQ(ReadFile(f_.Host("/mnt/t/.dulm-quarantine/files/" + id)), "planted");

  ToolRun list = Quarantine({"list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_THAT(list.out, HasSubstr("id=" + id + " "));
  // An unusable folder is named on standard error and does not make list fail; the items of the
  // other folder are still shown.
  EXPECT_THAT(list.err, HasSubstr("/.dulm-quarantine: not a directory owned by root with mode "
                                  "0700; not used"));

  // Into another directory of the same file system; never across file systems.
  std::filesystem::create_directories(f_.Host("/mnt/t/back"));
  // This directory is on the root's file system, while the item and /mnt/t/back are on the tmpfs.
  std::filesystem::create_directories(f_.Host("/elsewhere"));
  // Both failing restores leave the item where it is, so the same id can still be restored by the
  // third. The option is accepted with one dash and with two.
  ToolRun across = Quarantine({"restore", "-to", "/elsewhere", id});
  EXPECT_EQ(across.status, 1);
  EXPECT_THAT(across.err, HasSubstr("on another file system"));
  ToolRun missing = Quarantine({"restore", "--to", "/nowhere", id});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("dulmctl: restore " + id +
                                     ": the directory /nowhere does not exist; nothing changed\n"));
  ToolRun to = Quarantine({"restore", "--to", "/mnt/t/back", id});
  EXPECT_EQ(to.status, 0) << to.err;
  EXPECT_EQ(ReadFile(f_.Host(std::string("/mnt/t/back/") + kName)), "planted");

  // The other one goes with a purge of everything, not with one of older items.
  const std::string second = IdOf(log, std::string("/mnt/t/second/") + kName);
  ASSERT_FALSE(second.empty()) << log;
  // The item was quarantined moments ago, so it does not count as older and stays.
  EXPECT_EQ(Quarantine({"purge", "--older-than", "1"}).out, "purged 0 files\n");
  EXPECT_TRUE(Exists(f_.Host("/mnt/t/.dulm-quarantine/files/" + second)));
  // One file is left to purge, since the first was restored above; its record has to go with it.
  EXPECT_EQ(Quarantine({"purge"}).out, "purged 1 file\n");
  EXPECT_FALSE(Exists(f_.Host("/mnt/t/.dulm-quarantine/files/" + second)));
  EXPECT_FALSE(Exists(f_.Host("/mnt/t/.dulm-quarantine/info/" + second)));
}

TEST_F(QuarantineE2eTest, UsersLinkInPlaceOfAFolderMeansACopyIntoTheHomesFileSystem) {
  // A user made /var/tmp/.dulm-quarantine (a shared mount of its own) a link before the agent
  // made the folder: the match goes into the folder of the home's file system, as a copy.
  if (!MountTmpfs("/var/tmp")) GTEST_SKIP() << "no private mount namespace here";
  // The link has to be there before the check. Nothing creates its target, and the agent must not
  // go through it.
  ASSERT_EQ(::symlink("/var/tmp/mine", f_.Host("/var/tmp/.dulm-quarantine").c_str()), 0);
  const std::string path = std::string("/var/tmp/") + kName;
  f_.Plant(path, "copied bytes");
  const std::string log = Check();
  EXPECT_FALSE(Exists(f_.Host(path)));
  std::smatch m;
  // IdOf would not match here, as the reason for the copy stands between the id and the colon. The
  // literal parentheses are escaped; the unescaped pair captures the id.
  const std::regex re("quarantined ([0-9]+-[0-9a-f]{8}) \\(copied to /.dulm-quarantine: "
                      "quarantine folder /var/tmp/.dulm-quarantine: not a directory owned by root "
                      "with mode 0700\\): " + path + "\"");
  ASSERT_TRUE(std::regex_search(log, m, re)) << log;
  const std::string id = m[1].str();
  EXPECT_EQ(ReadFile(f_.Host("/.dulm-quarantine/files/" + id)), "copied bytes");

  // The copy now lives on the home's file system and its old path on the tmpfs. As restore does
  // not cross file systems, it goes to a directory beside the folder, under its old name.
  std::filesystem::create_directories(f_.Host("/srv/back"));
  ToolRun to = Quarantine({"restore", "-to", "/srv/back", id});
  EXPECT_EQ(to.status, 0) << to.err;
  EXPECT_EQ(ReadFile(f_.Host(std::string("/srv/back/") + kName)), "copied bytes");
}

TEST_F(QuarantineE2eTest, PlainUnlinkingWithoutQuarantineOrWithoutAFolder) {
  // A file where the folder should be: it cannot be made.
  WriteFile(f_.Host("/.dulm-quarantine"), "in the way");
  f_.Plant(std::string("/srv/a/") + kName);
  std::string log = Check();
  EXPECT_FALSE(Exists(f_.Host(std::string("/srv/a/") + kName)));
  // A plain file in the way gives the same message as a folder with the wrong owner, and the match
  // is removed all the same.
  EXPECT_THAT(log, HasSubstr("removed, not quarantined (quarantine folder /.dulm-quarantine: not "
                             "a directory owned by root with mode 0700): /srv/a/" +
                             std::string(kName)));
  EXPECT_EQ(ReadFile(f_.Host("/.dulm-quarantine")), "in the way");
  // Cleared so that the last expectation of this test, that no folder exists, tells what the
  // second agent did.
  std::filesystem::remove(f_.Host("/.dulm-quarantine"));

  // The variant built with DULM_QUARANTINE_DAYS=0: removal exactly as without quarantine.
  f_.Plant(std::string("/srv/b/") + kName);
  // The log returned begins at this start, so the "not quarantined" line of the first half cannot
  // fail the checks for absence below.
  log = Check(DULM_TESTENV_NOQUARANTINE_BINARY);
  EXPECT_FALSE(Exists(f_.Host(std::string("/srv/b/") + kName)));
  EXPECT_THAT(log,
              HasSubstr("level=info msg=\"Forbidden Tool/srv/b/" + std::string(kName) + "\"\n"));
  EXPECT_THAT(log, HasSubstr("msg=\"removed: /srv/b/" + std::string(kName) + "\"\n"));
  EXPECT_THAT(log, Not(HasSubstr("quarantined ")));
  EXPECT_THAT(log, Not(HasSubstr("not quarantined")));
  EXPECT_FALSE(Exists(f_.Host("/.dulm-quarantine")));
}

// No agent runs here; the state is made by hand and only dulmctl works on it.
TEST_F(QuarantineE2eTest, FileWithoutARecordIsRestoredIntoADirectory) {
  // What a move cut short before records came first left: a file in the folder, no record.
  for (const char* dir :
       {"/.dulm-quarantine", "/.dulm-quarantine/files", "/.dulm-quarantine/info"}) {
    // The parent comes first in the list. Mode 0700 and the ownership of root, as whom the test
    // runs, are what dulmctl asks of a folder before it uses it.
    ASSERT_EQ(::mkdir(f_.Host(dir).c_str(), 0700), 0);
  }
  const std::string id = "1767085200-0123abcd";
  WriteFile(f_.Host("/.dulm-quarantine/files/" + id), "unrecorded");
  std::filesystem::create_directories(f_.Host("/srv/back"));

  ToolRun refused = Quarantine({"restore", id});
  EXPECT_EQ(refused.status, 1);
  // Without a record the original path is unknown, so restore asks for a directory instead of
  // guessing one.
  EXPECT_EQ(refused.err, "dulmctl: restore " + id + ": /.dulm-quarantine/info/" + id +
                             ": no such file or directory; restore it with -to DIR\n");
  ToolRun to = Quarantine({"restore", "-to", "/srv/back", id});
  EXPECT_EQ(to.status, 0) << to.err;
  // The original name is unknown too, so the file takes its id as its name.
  EXPECT_EQ(to.out, "restored " + id + " to /srv/back/" + id + "\n");
  EXPECT_EQ(ReadFile(f_.Host("/srv/back/" + id)), "unrecorded");
  EXPECT_EQ(Quarantine({"list"}).out, "");
}

TEST_F(QuarantineE2eTest, PathsReachTheTerminalEscapedAsListShowsThem) {
  // A name with a newline, a carriage return and the sequence that clears a terminal.
  const std::string path = "/srv/\x1b[2J\r\nevil";
  for (const char* dir :
       {"/.dulm-quarantine", "/.dulm-quarantine/files", "/.dulm-quarantine/info"}) {
    ASSERT_EQ(::mkdir(f_.Host(dir).c_str(), 0700), 0);
  }
  const std::string id = "1767085200-0123abcd";
  WriteFile(f_.Host("/.dulm-quarantine/files/" + id), "x");
  // The record is made of lines, so the newline in the name must be encoded: %1B%5B is the escape
  // character and a bracket, %0D%0A the carriage return and the newline. size=1 agrees with the
  // content "x".
  WriteFile(f_.Host("/.dulm-quarantine/info/" + id),
            "path=/srv/%1B%5B2J%0D%0Aevil\nrow=r\nreported=0\nmode=0644\nuid=0\ngid=0\n"
            "size=1\nmtime=0.000000000\nmoved=1767085200\n");
  // A path with control characters is printed in quotes with escapes like those of JSON; the plain
  // paths of the other tests are printed bare.
  const std::string shown = R"("/srv/\u001b[2J\r\nevil")";
  ToolRun list = Quarantine({"list"});
  EXPECT_THAT(list.out, HasSubstr(" path=" + shown + "\n"));

  std::filesystem::create_directories(f_.Host("/srv"));
  // A file in the way makes the refusal print the path too, so list, the error and the success
  // message are all checked for the escaped form.
  WriteFile(f_.Host(path), "in the way");
  ToolRun refused = Quarantine({"restore", id});
  EXPECT_EQ(refused.err, "dulmctl: restore " + id + ": a file exists at " + shown +
                             "; nothing changed\n");
  ASSERT_EQ(0, ::unlink(f_.Host(path).c_str()));
  ToolRun restored = Quarantine({"restore", id});
  EXPECT_EQ(restored.status, 0) << restored.err;
  EXPECT_EQ(restored.out, "restored " + id + " to " + shown + "\n");
  // Only the printed form is escaped; the file itself gets its name back with the raw control
  // bytes.
  EXPECT_EQ(ReadFile(f_.Host(path)), "x");
}

TEST_F(QuarantineE2eTest, OneRowIsListedAsJsonAndRestoredAtOnce) {
  // Three files of two rows, as the agent leaves them: after a bad row, its files go back
  // together and the other row's stay.
  for (const char* dir :
       {"/.dulm-quarantine", "/.dulm-quarantine/files", "/.dulm-quarantine/info"}) {
    ASSERT_EQ(::mkdir(f_.Host(dir).c_str(), 0700), 0);
  }
  // The ids sort in the order of the entries, and the two files of "Bad Row" stand around the one
  // of "Good", so picking a row has to skip an entry in the middle.
  const struct {
    const char* id;
    const char* path;  // as the record has them, percent-encoded
    const char* row;
  } kItems[] = {{"1767085200-0000000a", "/srv/a.exe", "Bad%20Row"},
                {"1767085201-0000000b", "/srv/%01b.exe", "Good"},
                {"1767085202-0000000c", "/srv/c.exe", "Bad%20Row"}};
  std::filesystem::create_directories(f_.Host("/srv"));
  for (const auto& item : kItems) {
    // Each file holds its own id, so its content tells later which item came back. An id is 10
    // digits, a hyphen and 8 hex digits, which gives the size=19 of the records.
    WriteFile(f_.Host(std::string("/.dulm-quarantine/files/") + item.id), item.id);
    WriteFile(f_.Host(std::string("/.dulm-quarantine/info/") + item.id),
              std::string("path=") + item.path + "\nrow=" + item.row +
                  "\nreported=0\nmode=0644\nuid=1000\ngid=1000\nsize=19\nmtime=0.000000000\n"
                  "moved=1767085200\n");
  }

  // The row is given as people read it, with a space, though the records have Bad%20Row.
  ToolRun bad = Quarantine({"list", "--row", "Bad Row"});
  EXPECT_EQ(bad.status, 0) << bad.err;
  EXPECT_EQ(Count(bad.out, "\n"), 2u) << bad.out;
  EXPECT_THAT(bad.out, Not(HasSubstr("Good")));
  ToolRun json = Quarantine({"list", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  // The value of "time" is left out of the comparison: this expectation stops before it and the
  // next one starts after it.
  EXPECT_THAT(json.out, HasSubstr(R"({"id":"1767085201-0000000b","time":")"));
  EXPECT_THAT(json.out, HasSubstr(R"(,"moved":1767085200,"size":19,"row":"Good",)"
                                  R"("path":"/srv/\u0001b.exe","uid":1000,"gid":1000,)"
                                  R"("folder":"/.dulm-quarantine","error":null})"));
  EXPECT_EQ(json.out.substr(0, 2), "[\n");
  // With three objects, the first two end in "}," and the last in "}" alone, so two separators are
  // expected and the text closes with the 4 characters checked next.
  EXPECT_EQ(Count(json.out, "},\n"), 2u);
  EXPECT_EQ(json.out.substr(json.out.size() - 4), "}\n]\n");
  // No match still gives a valid JSON array, for programs that read the output.
  EXPECT_EQ(Quarantine({"list", "--json", "--row", "nothing"}).out, "[]\n");

  ToolRun restored = Quarantine({"restore", "--row", "Bad Row"});
  EXPECT_EQ(restored.status, 0) << restored.err;
  EXPECT_EQ(restored.out, "restored 1767085200-0000000a to /srv/a.exe\n"
                          "restored 1767085202-0000000c to /srv/c.exe\n");
  EXPECT_EQ(ReadFile(f_.Host("/srv/c.exe")), "1767085202-0000000c");
  EXPECT_THAT(Quarantine({"list"}).out, HasSubstr("id=1767085201-0000000b "));
  // The row has no items left, which is an error for restore, though list treats an empty result
  // as success.
  ToolRun again = Quarantine({"restore", "--row", "Bad Row"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "dulmctl: restore: nothing quarantined for row \"Bad Row\"\n");
}

// The lines of text that contain part, in order and without their newlines; a last line with no
// newline counts too.
std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(part) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// After a wrong match: the file goes back with --allow, and the next check reports it and keeps
// it, while it still removes what the list does not cover. The audit trail has each step, by
// the check and by dulmctl.
TEST_F(QuarantineE2eTest, RestoredWithAllowIsKeptByTheNextCheckAndTheTrailSaysSo) {
  const std::string wanted = std::string("/srv/wanted/") + kName;
  const std::string other = std::string("/srv/other/") + kName;
  f_.Plant(wanted, "wanted bytes");
  // The owner 1234 is what tells this file's lines in the trail (uid=1234) from those of the other
  // file, which show uid=0.
  ASSERT_EQ(::chown(f_.Host(wanted).c_str(), 1234, 1234), 0);
  std::string log = Check();
  const std::string id = IdOf(log, wanted);
  ASSERT_FALSE(id.empty()) << log;

  std::filesystem::create_directories(f_.Host("/etc/dulm"));
  // Set explicitly, since create_directories is subject to the umask and the list must not be open
  // to changes by others.
  ASSERT_EQ(::chmod(f_.Host("/etc/dulm").c_str(), 0755), 0);
  ToolRun restored = Quarantine({"restore", "--allow", id});
  EXPECT_EQ(restored.status, 0) << restored.err;
  // The allow entry is reported before the restore; with the entry in place first, a check that
  // runs right after the restore finds the file already covered.
  EXPECT_EQ(restored.out, "allowed " + wanted + " in /etc/dulm/allow.list\nrestored " + id +
                              " to " + wanted + "\n");
  EXPECT_EQ(ReadFile(f_.Host("/etc/dulm/allow.list")), wanted + "\n");
  // 29 characters reach just past "size=", so mode and owner are compared and the length of the
  // list is not.
  EXPECT_EQ(Stat(f_.Host("/etc/dulm/allow.list")).substr(0, 29), "mode=100644 uid=0 gid=0 size=");

  // Planted only now, so the first check had one match and this one has two: one to keep and one
  // to quarantine.
  f_.Plant(other);
  log = Check();
  EXPECT_THAT(log, HasSubstr("msg=\"kept, allowed: " + wanted + "\"\n"));
  EXPECT_EQ(ReadFile(f_.Host(wanted)), "wanted bytes");
  const std::string second = IdOf(log, other);
  EXPECT_FALSE(second.empty()) << log;
  // Reported all the same.
  EXPECT_THAT(uploads_, HasSubstr(wanted));
  // One file, because the allowed one was restored and never moved again.
  EXPECT_EQ(Quarantine({"purge"}).out, "purged 1 file\n");

  const std::string trail = ReadFile(f_.Host("/home/agent/logs/actions.log"));
  // The expected trail in the order of the steps above: three lines for the wanted file, its
  // "kept" from the second check, then the quarantine and the purge of the other.
  const struct {
    const char* action;
    std::string rest;  // what follows time and action
  } kLines[] = {
      {"quarantined", "path=" + wanted + " row=\"Forbidden Tool\" uid=1234 id=" + id + " by=check"},
      {"allowed", "path=" + wanted + " row=\"Forbidden Tool\" uid=1234 id=" + id +
                      " list=/etc/dulm/allow.list by=dulmctl"},
      {"restored", "path=" + wanted + " row=\"Forbidden Tool\" uid=1234 id=" + id + " by=dulmctl"},
      {"kept", "path=" + wanted + " row=\"Forbidden Tool\" uid=1234 reason=allowed entry=" +
                   wanted + " by=check"},
      {"quarantined", "path=" + other + " row=\"Forbidden Tool\" uid=0 id=" + second + " by=check"},
      {"purged", "path=" + other + " row=\"Forbidden Tool\" uid=0 id=" + second + " by=dulmctl"},
  };
  const std::vector<std::string> lines = LinesWith(trail, " action=");
  // The count must agree before the loop indexes kLines, and it also shows that no step left an
  // extra line.
  ASSERT_EQ(lines.size(), std::size(kLines)) << trail;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_THAT(lines[i], HasSubstr(std::string(" action=") + kLines[i].action + " " + kLines[i].rest))
        << i;
    // Only the start of the time field is compared, as its value depends on the clock.
    EXPECT_EQ(lines[i].substr(0, 6), "time=\"") << i;
  }

  // A list that only root could change no longer: nothing is restored, nothing added, and
  // config check says why.
  f_.Plant(other, "again");
  log = Check();
  const std::string third = IdOf(log, other);
  ASSERT_FALSE(third.empty()) << log;
  // With mode 0666 others could add entries, so the list is no longer accepted. The refusal comes
  // before either step: the file stays in quarantine and the list is not extended.
  ASSERT_EQ(::chmod(f_.Host("/etc/dulm/allow.list").c_str(), 0666), 0);
  ToolRun refused = Quarantine({"restore", "--allow", third});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "dulmctl: restore " + third +
                             ": allow list: /etc/dulm/allow.list: writable by group or others "
                             "(mode 0666); nothing changed\n");
  EXPECT_FALSE(Exists(f_.Host(other)));
  auto check = f_.Start(DULMCTL_BINARY, {"config", "check"});
  EXPECT_EQ(check->Wait(20), 1);
  EXPECT_EQ(check->Err(), "/etc/dulm/allow.list: writable by group or others (mode 0666)\n");
}

TEST_F(QuarantineE2eTest, CommandLine) {
  // The program's own statuses and streams (the whole table of cases is dulmctl_test's).
  const struct {
    std::vector<std::string> args;
    int status;
    const char* err;  // the first line of standard error
  } kCases[] = {
      {{"quarantine", "-help"}, 0, "Usage of dulmctl quarantine:"},
      {{"quarantine", "restore"}, 2, "restore: no id given"},
  };
  for (const auto& c : kCases) {
    // These cases run the program directly as a Child instead of through the fixture's Start, with
    // argv[0] as the program.
    std::vector<std::string> argv = {DULMCTL_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child child(argv, f_.dir());
    EXPECT_EQ(child.Wait(10), c.status) << c.err;
    const std::string err = child.Err();
    EXPECT_EQ(err.substr(0, err.find('\n')), c.err);
    // The usage text follows on standard error for the help and for the mistake alike; the exit
    // status, 0 or 2, tells them apart, and standard output stays empty.
    EXPECT_THAT(err, HasSubstr("quarantine restore [-to DIR] [--allow] ID...\n"));
    EXPECT_EQ(child.Out(), "");
  }
  // Not root: refused before anything is looked at.
  Child nobody({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                DULMCTL_BINARY, "quarantine", "list"},
               f_.dir());
  // setpriv drops the user, the group and the supplementary groups before it starts dulmctl, which
  // then ends with 1 and a single line of error.
  EXPECT_EQ(nobody.Wait(10), 1);
  EXPECT_EQ(nobody.Err(),
            "dulmctl: must be run as root\n");
  EXPECT_EQ(nobody.Out(), "");
}

}  // namespace
}  // namespace dulm::e2e
