/*
 * Checks the quarantine against real file systems: files are planted in a temporary directory
 * mounted as a file system of its own, Quarantine or Vault moves, restores or expires them, and
 * the outcome is read back from disk. Paths handed to the code start at the fixture's root, and
 * Host turns them into the paths the test itself opens. A quarantined file lies under files/ and
 * its record under info/ with the same id, and Restore takes owner, mode and times from that
 * record. Mounting and chown need privilege; the fixtures skip where the mount fails.
 */
#include "quarantine/quarantine.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/env/remove_nofollow.h"
#include "platform/testing/dir_chain.h"
#include "platform/testing/files.h"
#include "platform/testing/fixture_mount.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/test_env.h"
#include "quarantine/vault.h"

namespace dulm::quarantine {
namespace {

using dulm::testing::ReadFile;
using dulm::testing::TempDir;
using dulm::testing::WriteFile;
using Kind = Outcome::Kind;

// A fixed clock lets records be compared as literal text: Options reports at kNow - 5, which the
// first test expects as reported=1767085195.
constexpr int64_t kNow = 1767085200;
constexpr int64_t kDay = 86400;

// Uses lstat so that a dangling link counts as present; stat would follow it and call it absent.
bool Lexists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The octal number holds the file type as well as the permissions: a root directory of mode 0700
// gives "40700 0", a set-user-ID regular file 04755 of uid 1234 gives "104755 1234".
std::string Mode(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "absent";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%o %u", st.st_mode, st.st_uid);
  return buf;
}

// The options of a quarantine that copies nothing into another file system's folder.
Quarantine::Options Opts(env::Env* env, std::vector<std::string> tops, int64_t reported,
                         int64_t now, int days) {
  // Home and copy_max keep their defaults here; the test of copying sets both on a value this
  // returned.
  Quarantine::Options o;
  o.env = env;
  o.tops = std::move(tops);
  o.reported = reported;
  o.now = now;
  o.days = days;
  return o;
}

// A fixture root: a tmpfs of its own that stands for "/" through its descriptor.
class QuarantineTest : public ::testing::TestWithParam<bool> {
 protected:
  // The mount is checked first, so that nothing is written when it failed. The environment must
  // have its root and its openat2 setting before a test builds a Quarantine from it.
  void SetUp() override {
    if (!mount_.ok()) GTEST_SKIP() << mount_.error();
    if (GetParam()) env_.SetNoOpenat2();
    env_.SetFsRoot(tmp_.path());
    root_fd_ = ::open(tmp_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root_fd_, 0);
  }
  void TearDown() override {
    ::close(root_fd_);
  }
  std::string Host(const std::string& path) const { return tmp_.path() + path; }
  Quarantine::Options Options(std::vector<std::string> tops = {"/"}, int days = 30) const {
    return Opts(&env_, std::move(tops), kNow - 5, kNow, days);
  }
  // Opens with create false, so looking never makes the folder. A missing or refused folder gives
  // an empty list, just as an empty one does. The descriptor may be closed before List because the
  // Vault holds its own descriptors of files/ and info/.
  std::vector<Vault::Item> Items(const std::string& top = "/") const {
    int fd = ::open(Host(top).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    absl::StatusOr<Vault> v = Vault::Open(fd, top, false);
    ::close(fd);
    if (!v.ok()) return {};
    return v->List();
  }

  // Declared before mount_, whose initializer needs the path; destruction runs the other way, so
  // the mount object goes before the directory does.
  TempDir tmp_;
  dulm::testing::FixtureMount mount_{tmp_.path()};
  // Stays -1 when SetUp skips; the close in TearDown then merely fails with EBADF.
  int root_fd_ = -1;
  mutable testing::TestEnv env_;  // without openat2 when the parameter says so
};

TEST_P(QuarantineTest, RegularFileIsMovedWithItsRecordAndTheRestRemovedAsBefore) {
  ASSERT_EQ(::mkdir(Host("/opt").c_str(), 0755), 0);
  WriteFile(Host("/opt/bad tool"), "payload\n");
  ASSERT_EQ(::chown(Host("/opt/bad tool").c_str(), 1234, 5678), 0);
  ASSERT_EQ(::chmod(Host("/opt/bad tool").c_str(), 0751), 0);
  // The first entry is the access time, the second the modification time. The 42 nanoseconds show
  // that the record pads the fraction to nine digits: 1700000001.000000042.
  const struct timespec times[2] = {{1700000000, 0}, {1700000001, 42}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Host("/opt/bad tool").c_str(), times, 0), 0);
  // Points at a file that exists. Removing the link must not reach it, or fulldir below would be
  // empty and no longer give kNotEmpty.
  ASSERT_EQ(::symlink("fulldir/x", Host("/opt/link").c_str()), 0);
  ASSERT_EQ(::symlink("absent", Host("/opt/dangling").c_str()), 0);
  ASSERT_EQ(::mkdir(Host("/opt/emptydir").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Host("/opt/fulldir").c_str(), 0755), 0);
  WriteFile(Host("/opt/fulldir/x"), "x");

  Quarantine q(Options());
  // The doubled slash is deliberate: the record must hold the path with a single one, and the
  // space as %20.
  const Outcome moved = q.Remove("//opt/bad tool", "row1");
  ASSERT_EQ(moved.kind, Kind::kQuarantined) << moved.reason;
  EXPECT_FALSE(Lexists(Host("/opt/bad tool")));
  EXPECT_EQ(Mode(Host("/.dulm-quarantine")), "40700 0");
  EXPECT_EQ(Mode(Host("/.dulm-quarantine/files")), "40700 0");
  EXPECT_EQ(Mode(Host("/.dulm-quarantine/info")), "40700 0");
  EXPECT_EQ(ReadFile(Host("/.dulm-quarantine/files/" + moved.id)), "payload\n");
  EXPECT_EQ(ReadFile(Host("/.dulm-quarantine/info/" + moved.id)),
            "path=/opt/bad%20tool\nrow=row1\nreported=1767085195\nmode=0751\nuid=1234\n"
            "gid=5678\nsize=8\nmtime=1700000001.000000042\nmoved=1767085200\n");

  // Links, empty directories and absent paths as without quarantine.
  const struct {
    const char* path;
    Kind kind;
    bool there_after;
  } kCases[] = {
      {"/opt/link", Kind::kRemoved, false},
      {"/opt/dangling", Kind::kRemoved, false},
      {"/opt/emptydir", Kind::kRemoved, false},
      {"/opt/fulldir", Kind::kNotEmpty, true},
      {"/opt/absent", Kind::kVanished, false},
      {"/opt/bad tool", Kind::kVanished, false},  // already moved
  };
  // Runs on the Quarantine that already moved "/opt/bad tool", which is why the last case finds
  // that path vanished.
  for (const auto& c : kCases) {
    const Outcome o = q.Remove(c.path, "row1");
    EXPECT_EQ(o.kind, c.kind) << c.path << ": " << o.reason;
    EXPECT_EQ(Lexists(Host(c.path)), c.there_after) << c.path;
  }
  // Only the regular file became an item; the links and the empty directory were removed without a
  // record.
  EXPECT_EQ(Items().size(), 1u);
}

TEST_P(QuarantineTest, FolderNotMadeOrNotPrivateMeansPlainUnlinking) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> prepare;  // given the folder's host path
    const char* reason;
  } kCases[] = {
      {"user's folder",
       [](const std::string& f) {
         ASSERT_EQ(::mkdir(f.c_str(), 0700), 0);
         ASSERT_EQ(::chown(f.c_str(), 1000, 1000), 0);
       },
       "quarantine folder /.dulm-quarantine: not a directory owned by root with mode 0700"},
      {"open folder",
       [](const std::string& f) {
         ASSERT_EQ(::mkdir(f.c_str(), 0755), 0);
         // The umask can take bits from mkdir's mode but not from chmod's, so this makes the mode
         // certain.
         ASSERT_EQ(::chmod(f.c_str(), 0755), 0);
       },
       "quarantine folder /.dulm-quarantine: not a directory owned by root with mode 0700"},
      {"subfolder not private",
       [](const std::string& f) {
         // The folder itself passes, so the refusal comes from files/, which Vault::Open checks
         // next, and the reason names that path.
         ASSERT_EQ(::mkdir(f.c_str(), 0700), 0);
         ASSERT_EQ(::mkdir((f + "/files").c_str(), 0777), 0);
         ASSERT_EQ(::chmod((f + "/files").c_str(), 0777), 0);
       },
       "quarantine folder /.dulm-quarantine/files: not a directory owned by root with mode 0700"},
      {"a file in the way", [](const std::string& f) { WriteFile(f, "x"); },
       "quarantine folder /.dulm-quarantine: not a directory owned by root with mode 0700"},
      {"a link in the way",
       [this](const std::string& f) {
         // The target is a root directory of mode 0700 and would pass if reached. What refuses it
         // is that the folder is opened with O_NOFOLLOW.
         ASSERT_EQ(::mkdir(Host("/elsewhere").c_str(), 0700), 0);
         ASSERT_EQ(::symlink(Host("/elsewhere").c_str(), f.c_str()), 0);
       },
       "quarantine folder /.dulm-quarantine: not a directory owned by root with mode 0700"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string folder = Host("/.dulm-quarantine");
    c.prepare(folder);
    const std::string before = Mode(folder);
    WriteFile(Host("/victim"), "x");
    // A new Quarantine for each case, so that no case can profit from a folder opened in an
    // earlier one.
    Quarantine q(Options());
    const Outcome o = q.Remove("/victim", "row");
    // Unlike kRemoved, kUnlinked says that a quarantine was wanted and not possible; the reason
    // tells why.
    EXPECT_EQ(o.kind, Kind::kUnlinked);
    EXPECT_EQ(o.reason, c.reason);
    EXPECT_FALSE(Lexists(Host("/victim")));
    EXPECT_EQ(Mode(folder), before);  // a folder found is never changed
    // On a link remove_all deletes only the link, so the target directory needs a call of its own.
    // Where /elsewhere was not made, that call does nothing.
    std::filesystem::remove_all(folder);
    std::filesystem::remove_all(Host("/elsewhere"));
  }
}

TEST_P(QuarantineTest, NoQuarantineWhenDaysIsZero) {
  WriteFile(Host("/victim"), "x");
  Quarantine q(Options({"/"}, 0));
  const Outcome o = q.Remove("/victim", "row");
  // With zero days a plain removal is the expected result, hence kRemoved and not kUnlinked, and
  // no folder is made.
  EXPECT_EQ(o.kind, Kind::kRemoved);
  EXPECT_FALSE(Lexists(Host("/victim")));
  EXPECT_FALSE(Lexists(Host("/.dulm-quarantine")));
}

TEST_P(QuarantineTest, ParentSwappedForALinkIsLeftAlone) {
  // The walk saw /tree/sub/victim; then a user replaced /tree/sub by a link to a directory of
  // someone else's that holds a file of the same name.
  ASSERT_EQ(::mkdir(Host("/tree").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Host("/tree/sub").c_str(), 0755), 0);
  WriteFile(Host("/tree/sub/victim"), "x");
  ASSERT_EQ(::mkdir(Host("/elsewhere").c_str(), 0755), 0);
  WriteFile(Host("/elsewhere/victim"), "precious");
  ASSERT_EQ(::rename(Host("/tree/sub").c_str(), Host("/moved").c_str()), 0);
  // The target is a host path because the kernel resolves absolute links from the process's root.
  // Following it would therefore truly reach /elsewhere/victim and delete the wrong file.
  ASSERT_EQ(::symlink(Host("/elsewhere").c_str(), Host("/tree/sub").c_str()), 0);
  // This target is written as seen from the fixture's root: a walk that took that root for "/" and
  // followed links would end at /moved/victim.
  ASSERT_EQ(::symlink("/moved", Host("/up").c_str()), 0);

  Quarantine q(Options());
  for (const char* path : {"/tree/sub/victim", "/up/victim"}) {
    const Outcome o = q.Remove(path, "row");
    EXPECT_EQ(o.kind, Kind::kFailed) << path;
    // The text of ELOOP: the walk stops at the link in the middle of the path, before the last
    // name is touched.
    EXPECT_EQ(o.reason, "too many levels of symbolic links");
  }
  EXPECT_EQ(ReadFile(Host("/elsewhere/victim")), "precious");
  EXPECT_EQ(ReadFile(Host("/moved/victim")), "x");
  EXPECT_TRUE(Items().empty());
}

TEST_P(QuarantineTest, NameTakenByALinkAtTheMomentOfTheMoveGoesBack) {
  // Put is handed what was a regular file; by the rename it is a link, or another file: each
  // is put back.
  WriteFile(Host("/looked-at"), "x");
  struct stat looked;
  // Put compares device and inode of what it moved with this. It belongs to /looked-at, so neither
  // /other nor /victim can match: the first fails on identity alone, the second is not even a
  // regular file.
  ASSERT_EQ(::lstat(Host("/looked-at").c_str(), &looked), 0);
  ASSERT_EQ(::symlink("/etc/passwd", Host("/victim").c_str()), 0);
  WriteFile(Host("/other"), "someone else's");
  int top = ::open(Host("/").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  absl::StatusOr<Vault> v = Vault::Open(top, "/", true);
  ASSERT_TRUE(v.ok()) << v.status();
  // Starts at -1 so that the 0 expected below proves that Put set it. The rename itself succeeded
  // and was then undone, which is no rename error.
  int err = -1;
  absl::StatusOr<std::string> other =
      v->Put(top, "other", looked, Info{"/other", "row"}, kNow, &err);
  EXPECT_EQ(other.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(ReadFile(Host("/other")), "someone else's");
  absl::StatusOr<std::string> id = v->Put(top, "victim", looked, Info{"/victim", "row"}, kNow, &err);
  ::close(top);
  EXPECT_EQ(id.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(err, 0);
  // Zeroed because readlink adds no terminator; the 11 characters of the target leave room for
  // one.
  char target[64] = {};
  EXPECT_GT(::readlink(Host("/victim").c_str(), target, sizeof target), 0);
  EXPECT_STREQ(target, "/etc/passwd");
  EXPECT_TRUE(v->List().empty());
}

TEST_P(QuarantineTest, RecordIsWrittenAndSyncedBeforeTheFileMoves) {
  // The kernel's own order of events, from one inotify instance watching both directories:
  // the record is closed (after its fsync) before the file leaves its directory, so that no
  // moment finds the file in the folder without its record.
  ASSERT_EQ(::mkdir(Host("/srv").c_str(), 0755), 0);
  WriteFile(Host("/srv/victim"), "x");
  int top = ::open(Host("/").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // Creates the folder first, since a watch can only be placed on a directory that exists. The
  // Quarantine below then finds this same folder.
  absl::StatusOr<Vault> v = Vault::Open(top, "/", true);
  ::close(top);
  ASSERT_TRUE(v.ok()) << v.status();
  // Non-blocking, so that a missing event makes the read fail at once and the comparison report
  // it, rather than the test hang.
  const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  // One kind of event per directory keeps the queue down to what is compared: leaving /srv, and
  // closing a file written in info/.
  const int srv = ::inotify_add_watch(in, Host("/srv").c_str(), IN_MOVED_FROM);
  const int info = ::inotify_add_watch(in, Host("/.dulm-quarantine/info").c_str(), IN_CLOSE_WRITE);
  ASSERT_TRUE(srv >= 0 && info >= 0);
  Quarantine q(Options());
  const Outcome o = q.Remove("/srv/victim", "row");
  ASSERT_EQ(o.kind, Kind::kQuarantined) << o.reason;
  std::vector<std::string> events;
  alignas(struct inotify_event) char buf[4096];
  ssize_t n = ::read(in, buf, sizeof buf);
  ::close(in);
  // Events have variable length: a fixed header, then e->len bytes of name including its padding,
  // so the next one starts after both. A failed read gives n = -1 and the loop does not run.
  for (ssize_t at = 0; at < n;) {
    const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
    events.push_back(std::string(e->wd == srv ? "moved from /srv/" : "record closed ") + e->name);
    at += sizeof(struct inotify_event) + e->len;
  }
  EXPECT_EQ(events, (std::vector<std::string>{"record closed " + o.id, "moved from /srv/victim"}));

  // A move that fails leaves no record behind.
  struct stat st;
  WriteFile(Host("/srv/gone"), "x");
  // The stat is taken while the file exists and the file then unlinked. Put thus writes its
  // record, fails in the rename with ENOENT and has to take the record away again.
  ASSERT_EQ(::lstat(Host("/srv/gone").c_str(), &st), 0);
  ASSERT_EQ(::unlink(Host("/srv/gone").c_str()), 0);
  int dir = ::open(Host("/srv").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  int err = 0;
  EXPECT_FALSE(v->Put(dir, "gone", st, Info{"/srv/gone", "row"}, kNow, &err).ok());
  ::close(dir);
  EXPECT_EQ(err, ENOENT);
  // Just the victim moved earlier is listed; List reads the directories anew, so this older Vault
  // sees what q put there.
  ASSERT_EQ(v->List().size(), 1u);
  EXPECT_TRUE(v->List()[0].has_file && v->List()[0].info.ok());
}

TEST_P(QuarantineTest, ExpireDeletesWhatIsOlderThanTheDays) {
  for (int64_t age : {31, 29}) {
    WriteFile(Host("/f" + std::to_string(age)), "x");
    // Each file is moved by a Quarantine whose clock stood 31 or 29 days before kNow, one on
    // either side of the 30-day limit.
    Quarantine q(Opts(&env_, {"/"}, 0, kNow - age * kDay, 30));
    ASSERT_EQ(q.Remove("/f" + std::to_string(age), "row").kind, Kind::kQuarantined);
  }
  // A record without its file (a purge that stopped half-way) goes by its record as well.
  WriteFile(Host("/.dulm-quarantine/info/1-00000000"),
            EncodeInfo(Info{"/x", "row", 0, 0644, 0, 0, 1, 0, 0, kNow - 40 * kDay}));
  // The files f31 and f29, and the record alone, moved 40 days before kNow. List joins the ids of
  // files/ and info/, so an item with only one half still counts.
  ASSERT_EQ(Items().size(), 3u);

  Quarantine q(Options());
  std::vector<std::string> gone;  // what the audit trail is told of
  EXPECT_EQ(q.Expire([&gone](const Vault::Item& item) {
    gone.push_back(item.info.ok() ? item.info->path : "?");
  }),
            2);
  // Sorted because the order of deletion is not what is being checked.
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(gone, (std::vector<std::string>{"/f31", "/x"}));
  const std::vector<Vault::Item> left = Items();
  ASSERT_EQ(left.size(), 1u);
  ASSERT_TRUE(left[0].info.ok());
  EXPECT_EQ(left[0].info->path, "/f29");
  EXPECT_TRUE(left[0].has_file);

  // The file f29 is still in the folder, but with zero days nothing is deleted.
  Quarantine off(Options({"/"}, 0));
  EXPECT_EQ(off.Expire(), 0);
}

TEST_P(QuarantineTest, RestorePutsTheRecordedFileBackAndNeverReplaces) {
  WriteFile(Host("/victim"), "bytes\n");
  ASSERT_EQ(::chown(Host("/victim").c_str(), 1234, 5678), 0);
  ASSERT_EQ(::chmod(Host("/victim").c_str(), 0640), 0);
  const struct timespec times[2] = {{1700000000, 0}, {1700000001, 42}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Host("/victim").c_str(), times, 0), 0);
  Quarantine q(Options());
  const Outcome o = q.Remove("/victim", "row");
  ASSERT_EQ(o.kind, Kind::kQuarantined);
  // Whatever happened to the copy in the folder, the record is what comes back.
  const std::string kept = Host("/.dulm-quarantine/files/" + o.id);
  // Owner and mode now differ from the record, so Restore has to set 1234, 5678 and 0640 again
  // instead of just renaming.
  ASSERT_EQ(::chown(kept.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(kept.c_str(), 0600), 0);

  int top = ::open(Host("/").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  absl::StatusOr<Vault> v = Vault::Open(top, "/", false);
  ASSERT_TRUE(v.ok()) << v.status();
  absl::StatusOr<Info> info = v->ReadInfo(o.id);
  ASSERT_TRUE(info.ok()) << info.status();

  WriteFile(Host("/victim"), "new");  // appeared meanwhile
  // Restore looks at the destination before it changes the item, and the item stays listed for
  // another attempt.
  EXPECT_EQ(v->Restore(o.id, &*info, top, "victim").code(), absl::StatusCode::kAlreadyExists);
  EXPECT_EQ(ReadFile(Host("/victim")), "new");
  ASSERT_EQ(v->List().size(), 1u);
  ASSERT_EQ(::unlink(Host("/victim").c_str()), 0);

  ASSERT_TRUE(v->Restore(o.id, &*info, top, "victim").ok());
  ::close(top);
  EXPECT_EQ(ReadFile(Host("/victim")), "bytes\n");
  struct stat st;
  ASSERT_EQ(::lstat(Host("/victim").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFREG | 0640);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000001);
  EXPECT_EQ(st.st_mtim.tv_nsec, 42);
  EXPECT_TRUE(v->List().empty());
  // The destination exists again, yet the answer is kNotFound: Restore opens the item before it
  // looks at the destination, and the item has left files/.
  EXPECT_EQ(v->Restore(o.id, &*info, root_fd_, "victim").code(), absl::StatusCode::kNotFound);
}

// The bytes of extended attribute `name` of `path`, or "absent".
std::string Xattr(const std::string& path, const char* name) {
  // A value longer than 256 bytes makes lgetxattr fail with ERANGE and would read as "absent".
  char buf[256];
  const ssize_t n = ::lgetxattr(path.c_str(), name, buf, sizeof buf);
  return n < 0 ? "absent" : std::string(buf, static_cast<size_t>(n));
}

TEST_P(QuarantineTest, MoveAndRestoreKeepCapabilitiesAndExtendedAttributes) {
  // cap_net_raw=ep, as setcap writes it (revision 2, effective), and one attribute more.
  const uint32_t caps[5] = {VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE, 1u << CAP_NET_RAW, 0, 0,
                            0};
  // Five 32-bit words, 20 bytes: the revision with its flag, then the permitted and inheritable
  // sets, low halves first. Compared as raw bytes, so a lost flag shows as well.
  const std::string cap_bytes(reinterpret_cast<const char*>(caps), sizeof caps);
  const struct {
    const char* name;
    uid_t vault_uid;  // the owner of the file in the folder at the time of the restore
  } kCases[] = {{"owner as recorded", 1234}, {"owner changed in the folder", 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteFile(Host("/ping"), "elf");
    ASSERT_EQ(::chown(Host("/ping").c_str(), 1234, 1234), 0);
    // The order matters: chown clears set-id bits and capabilities, so the mode and then the
    // capabilities are set after it.
    ASSERT_EQ(::chmod(Host("/ping").c_str(), 04755), 0);
    ASSERT_EQ(::setxattr(Host("/ping").c_str(), "security.capability", cap_bytes.data(),
                         cap_bytes.size(), 0), 0);
    ASSERT_EQ(::setxattr(Host("/ping").c_str(), "trusted.dulm-test", "kept", 4, 0), 0);
    Quarantine q(Options());
    const Outcome o = q.Remove("/ping", "row");
    ASSERT_EQ(o.kind, Kind::kQuarantined) << o.reason;
    const std::string kept = Host("/.dulm-quarantine/files/" + o.id);
    EXPECT_EQ(Xattr(kept, "security.capability"), cap_bytes);
    // The changed owner forces Restore to call fchown, which drops the capabilities unless it
    // reads them beforehand and writes them back.
    if (c.vault_uid != 1234) {
      ASSERT_EQ(::chown(kept.c_str(), c.vault_uid, c.vault_uid), 0);  // drops the capabilities
      ASSERT_EQ(::setxattr(kept.c_str(), "security.capability", cap_bytes.data(),
                           cap_bytes.size(), 0), 0);
    }

    int top = ::open(Host("/").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    absl::StatusOr<Vault> v = Vault::Open(top, "/", false);
    ASSERT_TRUE(v.ok()) << v.status();
    absl::StatusOr<Info> info = v->ReadInfo(o.id);
    ASSERT_TRUE(info.ok()) << info.status();
    EXPECT_TRUE(v->Restore(o.id, &*info, top, "ping").ok());
    ::close(top);
    EXPECT_EQ(Xattr(Host("/ping"), "security.capability"), cap_bytes);
    EXPECT_EQ(Xattr(Host("/ping"), "trusted.dulm-test"), "kept");
    // The leading 4 of 4755 is the set-user-ID bit. In the second case the chown in the folder
    // cleared it, so it can only come from the record.
    EXPECT_EQ(Mode(Host("/ping")), "104755 1234");
    ASSERT_EQ(::unlink(Host("/ping").c_str()), 0);
  }
}

TEST_P(QuarantineTest, PathFarLongerThanPathMaxIsRecordedAndRestored) {
  // Components of 100 two-byte characters, each byte percent-encoded: a record of about 80 KiB.
  std::string comp;
  // A component is 200 bytes, within the 255 a name may have, and 600 characters in the record, as
  // each byte becomes three such as %C3.
  for (int i = 0; i < 100; ++i) comp += "\xc3\xa9";
  const dulm::testing::DirChain chain = dulm::testing::MakeDirChain(tmp_.path(), "", comp, 27000);
  ASSERT_GE(chain.fd, 0);
  // Made relative to the deepest directory's descriptor, because the kernel refuses a path string
  // longer than PATH_MAX.
  const int f = ::openat(chain.fd, "victim", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(f, 0);
  ASSERT_EQ(::write(f, "deep", 4), 4);
  ::close(f);
  const std::string path = chain.path + "/victim";

  Quarantine q(Options());
  const Outcome o = q.Remove(path, "row");
  ASSERT_EQ(o.kind, Kind::kQuarantined) << o.reason;
  struct stat st;
  EXPECT_NE(::fstatat(chain.fd, "victim", &st, AT_SYMLINK_NOFOLLOW), 0);

  int top = ::open(Host("/").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  absl::StatusOr<Vault> v = Vault::Open(top, "/", false);
  ASSERT_TRUE(v.ok()) << v.status();
  absl::StatusOr<Info> info = v->ReadInfo(o.id);
  ASSERT_TRUE(info.ok()) << info.status();
  EXPECT_EQ(info->path, path);
  // Walks the recorded path from the root without following links and yields what Restore needs:
  // the parent's descriptor and the last name.
  env::ParentDir parent = env::OpenParentNoFollowAt(root_fd_, info->path);
  ASSERT_EQ(parent.error, 0);
  EXPECT_TRUE(v->Restore(o.id, &*info, parent.dir.get(), parent.name).ok());
  ::close(top);
  EXPECT_EQ(::fstatat(chain.fd, "victim", &st, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(st.st_size, 4);

  // Take the chain down from the bottom so that TempDir can remove the rest.
  ::close(chain.fd);
  EXPECT_TRUE(env::RemoveFileNoFollowAt(root_fd_, path).ok());
  // Deepest first, since a directory must be empty to be removed: with two levels, "/c/c" goes
  // before "/c".
  for (int i = chain.levels; i > 0; --i) {
    std::string p;
    for (int k = 0; k < i; ++k) p += "/" + comp;
    EXPECT_TRUE(env::RemoveFileNoFollowAt(root_fd_, p).ok()) << i;
  }
}

// Runs the suite's tests twice: false uses openat2, true an environment without it, and the
// function turns the parameter into the readable suffix.
INSTANTIATE_TEST_SUITE_P(Modes, QuarantineTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "Openat2"; });

TEST(TopOfTest, LongestMountPointOnAComponentBoundary) {
  // The last two are written untidily on purpose: the answers must come back as "/home" and
  // "/data/x".
  const std::vector<std::string> tops = {"/", "/mnt", "/mnt/usb", "/home/", "/data//x"};
  const struct {
    const char* path;
    const char* top;
  } kCases[] = {
      {"/etc/passwd", "/"},       {"//etc", "/"},
      {"/mnt/a", "/mnt"},         {"/mnt/usb/a", "/mnt/usb"},
      {"/mnt/usbx/a", "/mnt"},    {"/home/u/x", "/home"},
      {"/data/x/y", "/data/x"},   {"/mnt//usb/a", "/mnt/usb"},
  };
  // "/mnt/usbx/a" belongs to "/mnt": "/mnt/usb" is a prefix of the text but ends inside a
  // component.
  for (const auto& c : kCases) EXPECT_EQ(Quarantine::TopOf(tops, c.path), c.top) << c.path;
  // Without mount points the root is the answer.
  EXPECT_EQ(Quarantine::TopOf({}, "/a"), "/");
}

// A fixture root on a tmpfs of its own with a second tmpfs at /mnt.
class QuarantineMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!root_.ok()) GTEST_SKIP() << root_.error();
    env_.SetFsRoot(tmp_.path());
    ASSERT_EQ(::mkdir(Host("/mnt").c_str(), 0755), 0);
    FreshMnt();
  }
  // A new 1 MiB tmpfs at /mnt in place of the one there.
  void FreshMnt() {
    // Destroys the old mount first; the assignment below alone would build the new one while the
    // old still existed.
    mnt_.reset();
    mnt_ = std::make_unique<dulm::testing::FixtureMount>(Host("/mnt"), "mode=0755,size=1m");
    ASSERT_TRUE(mnt_->ok()) << mnt_->error();
  }
  std::string Host(const std::string& path) const { return tmp_.path() + path; }

  TempDir tmp_;
  dulm::testing::FixtureMount root_{tmp_.path()};
  // Declared after root_, so it is destroyed before the file system it is mounted in.
  std::unique_ptr<dulm::testing::FixtureMount> mnt_;
  testing::TestEnv env_;
};

TEST_F(QuarantineMountTest, EachFileSystemHasItsOwnFolder) {
  WriteFile(Host("/mnt/a"), "on tmpfs");
  WriteFile(Host("/b"), "on the root");
  Quarantine q(Opts(&env_, {"/", "/mnt"}, 0, kNow, 30));
  const Outcome a = q.Remove("/mnt/a", "row");
  const Outcome b = q.Remove("/b", "row");
  ASSERT_EQ(a.kind, Kind::kQuarantined);
  ASSERT_EQ(b.kind, Kind::kQuarantined);
  EXPECT_EQ(ReadFile(Host("/mnt/.dulm-quarantine/files/" + a.id)), "on tmpfs");
  EXPECT_EQ(ReadFile(Host("/.dulm-quarantine/files/" + b.id)), "on the root");

  // Where the mount table misses a mount, the rename would cross file systems: plain unlink.
  WriteFile(Host("/mnt/c"), "x");
  // Knows only "/", so it picks the root's folder for a file that lies on /mnt. Opts sets no home,
  // unlike the copying test below.
  Quarantine unaware(Opts(&env_, {"/"}, 0, kNow, 30));
  const Outcome c = unaware.Remove("/mnt/c", "row");
  EXPECT_EQ(c.kind, Kind::kUnlinked);
  EXPECT_EQ(c.reason, "not on the file system of /.dulm-quarantine");
  EXPECT_FALSE(Lexists(Host("/mnt/c")));
}

TEST_F(QuarantineMountTest, ReadOnlyFileSystem) {
  WriteFile(Host("/mnt/a"), "x");
  // Remounted only after the file is written, as nothing can be planted there afterwards.
  ASSERT_EQ(::mount("tmpfs", Host("/mnt").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  Quarantine q(Opts(&env_, {"/", "/mnt"}, 0, kNow, 30));
  const Outcome a = q.Remove("/mnt/a", "row");
  // Neither moved nor unlinked.
  EXPECT_EQ(a.kind, Kind::kFailed);
  EXPECT_EQ(a.reason, "read-only file system");
  EXPECT_EQ(ReadFile(Host("/mnt/a")), "x");
}

TEST_F(QuarantineMountTest, WithoutAUsableFolderOfItsOwnAFileIsCopiedIntoTheHomesOne) {
  const uint32_t caps[5] = {VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE, 1u << CAP_NET_RAW, 0, 0,
                            0};
  const std::string cap_bytes(reinterpret_cast<const char*>(caps), sizeof caps);
  const std::string user_folder =
      "quarantine folder /mnt/.dulm-quarantine: not a directory owned by root with mode 0700";
  const struct {
    const char* name;
    std::function<void(const std::string& root)> prepare;  // after the file is planted; host root
    std::vector<std::string> tops;
    // Compared with the 7 bytes of "payload": 1 << 20 lets the copy through, 3 turns it into a
    // plain unlink.
    int64_t copy_max;
    Kind kind;
    std::string reason;  // starts with
  } kCases[] = {
      {"a user's folder",
       [](const std::string& root) {
         // The mode is right and only the owner is wrong, so this case rests on the owner check.
         ASSERT_EQ(::mkdir((root + "/mnt/.dulm-quarantine").c_str(), 0700), 0);
         ASSERT_EQ(::chown((root + "/mnt/.dulm-quarantine").c_str(), 1000, 1000), 0);
       },
       {"/", "/mnt"}, 1 << 20, Kind::kQuarantined, "copied to /.dulm-quarantine: " + user_folder},
      {"a user's link",
       [](const std::string& root) {
         ASSERT_EQ(::symlink("/tmp", (root + "/mnt/.dulm-quarantine").c_str()), 0);
       },
       {"/", "/mnt"}, 1 << 20, Kind::kQuarantined, "copied to /.dulm-quarantine: " + user_folder},
      {"a user's file",
       [](const std::string& root) { WriteFile((root + "/mnt/.dulm-quarantine"), "x"); },
       {"/", "/mnt"}, 1 << 20, Kind::kQuarantined, "copied to /.dulm-quarantine: " + user_folder},
      {"a full file system",
       [](const std::string& root) {
         const int fd = ::open((root + "/mnt/filler").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
         const std::string block(4096, 'f');
         // Writes until the 1 MiB is used up and write fails. The record in /mnt's own folder then
         // cannot be written, which is why the expected reason names info/.
         while (::write(fd, block.data(), block.size()) > 0) {
         }
         ::close(fd);
       },
       {"/", "/mnt"}, 1 << 20, Kind::kQuarantined,
       "copied to /.dulm-quarantine: /mnt/.dulm-quarantine/info/"},
      {"a file system the mount table misses", [](const std::string&) {}, {"/"}, 1 << 20,
       Kind::kQuarantined,
       "copied to /.dulm-quarantine: not on the file system of /.dulm-quarantine"},
      {"larger than the copy limit",
       [](const std::string& root) { WriteFile((root + "/mnt/.dulm-quarantine"), "x"); },
       {"/", "/mnt"}, 3, Kind::kUnlinked, user_folder + "; 7 bytes, more than the copy limit of 3"},
      {"the home's folder a user's too",
       [](const std::string& root) {
         WriteFile((root + "/mnt/.dulm-quarantine"), "x");
         ASSERT_EQ(::mkdir((root + "/.dulm-quarantine").c_str(), 0777), 0);
       },
       {"/", "/mnt"}, 1 << 20, Kind::kUnlinked,
       user_folder + "; quarantine folder /.dulm-quarantine: not a directory owned by root"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FreshMnt();
    // The root's file system lasts through all cases, so its folder must be cleared by hand; the
    // new mount clears /mnt.
    std::filesystem::remove_all(Host("/.dulm-quarantine"));
    WriteFile(Host("/mnt/a"), "payload");
    ASSERT_EQ(::chown(Host("/mnt/a").c_str(), 1234, 5678), 0);
    ASSERT_EQ(::chmod(Host("/mnt/a").c_str(), 04751), 0);
    ASSERT_EQ(::setxattr(Host("/mnt/a").c_str(), "security.capability", cap_bytes.data(),
                         cap_bytes.size(), 0), 0);
    ASSERT_EQ(::setxattr(Host("/mnt/a").c_str(), "trusted.dulm-test", "kept", 4, 0), 0);
    const struct timespec times[2] = {{1700000000, 7}, {1700000001, 42}};
    ASSERT_EQ(::utimensat(AT_FDCWD, Host("/mnt/a").c_str(), times, 0), 0);
    // Comes after the file is complete, since on a full file system it could no longer be written.
    c.prepare(tmp_.path());
    Quarantine::Options options = Opts(&env_, c.tops, 0, kNow, 30);
    // With these tops the path lies under "/", hence the copies in /.dulm-quarantine.
    options.home = "/home/agent";
    options.copy_max = c.copy_max;
    Quarantine q(options);
    const Outcome o = q.Remove("/mnt/a", "row");
    EXPECT_EQ(o.kind, c.kind) << o.reason;
    // Compared by prefix because a reason may go on with a generated id or an error text.
    EXPECT_TRUE(o.reason.starts_with(c.reason)) << o.reason;
    EXPECT_FALSE(Lexists(Host("/mnt/a")));
    if (o.kind != Kind::kQuarantined) continue;
    const std::string copy = Host("/.dulm-quarantine/files/" + o.id);
    EXPECT_EQ(ReadFile(copy), "payload");
    // Set-user-ID bit and owner both survive: PutCopy sets the owner first, then the attributes,
    // and the mode after them.
    EXPECT_EQ(Mode(copy), "104751 1234");
    EXPECT_EQ(Xattr(copy, "security.capability"), cap_bytes);
    EXPECT_EQ(Xattr(copy, "trusted.dulm-test"), "kept");
    struct stat st;
    ASSERT_EQ(::lstat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000001);
    EXPECT_EQ(st.st_mtim.tv_nsec, 42);
    // The record names the place the file came from, not the folder that now holds its copy.
    EXPECT_NE(ReadFile(Host("/.dulm-quarantine/info/" + o.id)).find("path=/mnt/a\n"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace dulm::quarantine
