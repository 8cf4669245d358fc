#include "platform/mounts/mounts.h"

#include <gtest/gtest.h>

#include "absl/strings/str_cat.h"
#include "platform/testing/files.h"
#include "platform/testing/temp_dir.h"

namespace dulm::mounts {
namespace {

// A table as a machine with a few odd mount points shows it: optional fields, a bind mount
// with a root other than "/", two mounts stacked on one point, escapes in mount points and in
// a source.
constexpr char kFixture[] =
    "22 1 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n"
    "23 1 0:22 / /sys rw,nosuid shared:2 - sysfs sysfs rw\n"
    "25 1 0:5 / /dev rw,nosuid shared:8 master:1 - devtmpfs udev rw,size=8000k\n"
    "26 25 0:23 / /dev/pts rw shared:3 - devpts devpts rw,gid=5,mode=620\n"
    "1 0 254:1 / / rw,relatime shared:1 - ext4 /dev/mapper/vg-root rw,errors=remount-ro\n"
    "40 1 8:1 / /boot/efi rw - vfat /dev/sda1 rw,fmask=0077\n"
    "41 1 0:40 / /mnt/my\\040disk\\011tab\\012nl\\134bs ro,relatime - ext4 /dev/sdb\\0401 rw\n"
    "42 1 0:41 /exports/home /home rw - nfs4 srv:/exports rw,vers=4.2\n"
    "43 42 0:42 / /home/ann/remote rw,nosuid - fuse.sshfs ann@host:/ rw,user_id=1000\n"
    "44 1 0:43 / /tmp rw - tmpfs tmpfs rw\n"
    "45 1 0:44 / /tmp rw - tmpfs tmpfs ro\n"
    "46 1 0:45 / /media/cd ro - iso9660  ro\n";

std::string Render(const Mount& m) {
  return absl::StrCat(m.id, " ", m.parent_id, " ", m.major, ":", m.minor, " root=", m.root,
                      " at=", m.mount_point, " type=", m.fstype, " source=", m.source,
                      m.read_only ? " ro" : " rw");
}

TEST(MountTableTest, ParsesFieldsAndDecodesEscapes) {
  absl::StatusOr<MountTable> t = MountTable::Parse(kFixture);
  ASSERT_TRUE(t.ok()) << t.status();
  const std::vector<Mount>& e = t->entries();
  ASSERT_EQ(12u, e.size());
  EXPECT_EQ("22 1 0:21 root=/ at=/proc type=proc source=proc rw", Render(e[0]));
  EXPECT_EQ("25 1 0:5 root=/ at=/dev type=devtmpfs source=udev rw", Render(e[2]));
  EXPECT_EQ("1 0 254:1 root=/ at=/ type=ext4 source=/dev/mapper/vg-root rw", Render(e[4]));
  // Mount options "ro" with a read-write file system, and the reverse (the stacked /tmp).
  EXPECT_EQ("41 1 0:40 root=/ at=/mnt/my disk\ttab\nnl\\bs type=ext4 source=/dev/sdb 1 ro",
            Render(e[6]));
  EXPECT_EQ("42 1 0:41 root=/exports/home at=/home type=nfs4 source=srv:/exports rw", Render(e[7]));
  EXPECT_EQ("43 42 0:42 root=/ at=/home/ann/remote type=fuse.sshfs source=ann@host:/ rw",
            Render(e[8]));
  EXPECT_EQ("45 1 0:44 root=/ at=/tmp type=tmpfs source=tmpfs ro", Render(e[10]));
  // An empty source is a field of its own.
  EXPECT_EQ("46 1 0:45 root=/ at=/media/cd type=iso9660 source= ro", Render(e[11]));
}

TEST(MountTableTest, RejectsMalformedLines) {
  const struct {
    const char* text;
    const char* error;
  } kCases[] = {
      {"22 1 0:21 / /proc rw\n", "mountinfo line 1: no \"-\" separator"},
      {"\n22 1 0:21 / /proc rw - proc\n", "mountinfo line 2: no file system type and source"},
      {"22 1 0:21 /\n", "mountinfo line 1: too few fields"},
      {"x 1 0:21 / /proc rw - proc proc rw\n", "mountinfo line 1: bad mount id"},
      {"22 1 021 / /proc rw - proc proc rw\n", "mountinfo line 1: bad device number"},
      {"22 1 0:21 / proc rw - proc proc rw\n", "mountinfo line 1: mount point not absolute"},
  };
  for (const auto& c : kCases) {
    absl::StatusOr<MountTable> t = MountTable::Parse(c.text);
    ASSERT_FALSE(t.ok()) << c.text;
    EXPECT_EQ(c.error, t.status().message()) << c.text;
  }
  EXPECT_TRUE(MountTable::Parse("").ok());

  // Cut anywhere, a table parses or fails with a line error; an escape cut short stays as it
  // is (with AddressSanitizer this also shows no read past the text).
  const std::string text = kFixture;
  for (size_t n = 0; n <= text.size(); ++n) {
    absl::StatusOr<MountTable> t = MountTable::Parse(std::string_view(text).substr(0, n));
    if (!t.ok()) {
      EXPECT_TRUE(std::string(t.status().message()).starts_with("mountinfo line ")) << n;
    }
  }
  absl::StatusOr<MountTable> cut = MountTable::Parse("1 0 0:1 / /a\\04 rw - ext4 /dev/x\\1 rw");
  ASSERT_TRUE(cut.ok()) << cut.status();
  EXPECT_EQ("/a\\04", cut->entries()[0].mount_point);
  EXPECT_EQ("/dev/x\\1", cut->entries()[0].source);
}

TEST(MountTableTest, HoldingIsTheLongestWholeComponentPrefixAndTheLaterMount) {
  absl::StatusOr<MountTable> t = MountTable::Parse(kFixture);
  ASSERT_TRUE(t.ok()) << t.status();
  const struct {
    const char* path;
    uint64_t id;  // 0: none
  } kCases[] = {
      {"/", 1},
      {"/etc/passwd", 1},
      {"/proc", 22},
      {"/proc/cpuinfo", 22},
      {"/procs", 1},  // not a whole component
      {"/dev/null", 25},
      {"/dev/pts/0", 26},
      {"/home/ann/remote/x", 43},
      {"/home/ann/remotes", 42},
      {"/tmp/a", 45},  // stacked: the later mount covers the earlier
      {"/tmp/", 45},
      {"/mnt/my disk\ttab\nnl\\bs/f", 41},
      {"/mnt/my disk", 1},
      {"relative/path", 0},
      {"", 0},
  };
  for (const auto& c : kCases) {
    const Mount* m = t->Holding(c.path);
    EXPECT_EQ(c.id, m == nullptr ? 0 : m->id) << c.path;
  }
  EXPECT_EQ(nullptr, MountTable().Holding("/x"));
}

TEST(MountTableTest, ClassifiesEachType) {
  const struct {
    const char* fstype;
    Kind kind;
  } kCases[] = {
      // Local disks and memory: walked.
      {"ext2", Kind::kLocal}, {"ext3", Kind::kLocal}, {"ext4", Kind::kLocal},
      {"xfs", Kind::kLocal}, {"btrfs", Kind::kLocal}, {"f2fs", Kind::kLocal},
      {"zfs", Kind::kLocal}, {"vfat", Kind::kLocal}, {"exfat", Kind::kLocal},
      {"ntfs", Kind::kLocal}, {"ntfs3", Kind::kLocal}, {"fuseblk", Kind::kLocal},
      {"overlay", Kind::kLocal}, {"tmpfs", Kind::kLocal}, {"iso9660", Kind::kLocal},
      {"udf", Kind::kLocal}, {"squashfs", Kind::kLocal}, {"somenewfs", Kind::kLocal},
      // Kernel views.
      {"proc", Kind::kPseudo}, {"sysfs", Kind::kPseudo}, {"devtmpfs", Kind::kPseudo},
      {"devpts", Kind::kPseudo}, {"cgroup", Kind::kPseudo}, {"cgroup2", Kind::kPseudo},
      {"debugfs", Kind::kPseudo}, {"tracefs", Kind::kPseudo}, {"securityfs", Kind::kPseudo},
      {"bpf", Kind::kPseudo}, {"configfs", Kind::kPseudo}, {"fusectl", Kind::kPseudo},
      {"mqueue", Kind::kPseudo}, {"hugetlbfs", Kind::kPseudo}, {"pstore", Kind::kPseudo},
      {"efivarfs", Kind::kPseudo}, {"binfmt_misc", Kind::kPseudo}, {"autofs", Kind::kPseudo},
      {"rpc_pipefs", Kind::kPseudo}, {"nsfs", Kind::kPseudo}, {"selinuxfs", Kind::kPseudo},
      {"ramfs", Kind::kPseudo},
      // Shared with other machines.
      {"nfs", Kind::kNetwork}, {"nfs4", Kind::kNetwork}, {"cifs", Kind::kNetwork},
      {"smb3", Kind::kNetwork}, {"smbfs", Kind::kNetwork}, {"ncpfs", Kind::kNetwork},
      {"afs", Kind::kNetwork}, {"9p", Kind::kNetwork}, {"ceph", Kind::kNetwork},
      {"glusterfs", Kind::kNetwork}, {"lustre", Kind::kNetwork}, {"gpfs", Kind::kNetwork},
      {"davfs", Kind::kNetwork}, {"fuse.sshfs", Kind::kNetwork}, {"fuse.rclone", Kind::kNetwork},
      {"fuse.ceph", Kind::kNetwork}, {"fuse.glusterfs", Kind::kNetwork},
      {"fuse.unknown", Kind::kNetwork}, {"fuse", Kind::kNetwork},
      // Near misses of listed names.
      {"fuseblk.x", Kind::kLocal}, {"procfs", Kind::kLocal}, {"", Kind::kLocal},
  };
  // Each type as a line of a mount table, at a mount point that needs escaping, so that what
  // is classified is what the parser read.
  std::string text;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    absl::StrAppend(&text, 100 + i, " 1 0:", i, " / /m/a\\040", i, " rw - ", kCases[i].fstype,
                    " src rw\n");
  }
  absl::StatusOr<MountTable> t = MountTable::Parse(text);
  ASSERT_TRUE(t.ok()) << t.status();
  ASSERT_EQ(std::size(kCases), t->entries().size());
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Mount& m = t->entries()[i];
    EXPECT_EQ(absl::StrCat("/m/a ", i), m.mount_point);
    EXPECT_EQ(KindName(kCases[i].kind), KindName(Classify(m.fstype))) << kCases[i].fstype;
  }
}

TEST(MountTableTest, ReadsTheFileOrSaysWhyNot) {
  testing::TempDir dir;
  testing::WriteFile(dir / "mountinfo", kFixture);
  absl::StatusOr<MountTable> t = MountTable::Read(dir / "mountinfo");
  ASSERT_TRUE(t.ok()) << t.status();
  EXPECT_EQ(12u, t->entries().size());

  absl::StatusOr<MountTable> missing = MountTable::Read(dir / "absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(absl::StrCat("open ", dir / "absent", ": no such file or directory"),
            missing.status().message());
  // A directory opens but does not read.
  absl::StatusOr<MountTable> dir_read = MountTable::Read(dir.path());
  ASSERT_FALSE(dir_read.ok());
  EXPECT_EQ(absl::StrCat("read ", dir.path(), ": is a directory"), dir_read.status().message());

  // The live table of this process parses and holds "/".
  absl::StatusOr<MountTable> live = MountTable::Read();
  ASSERT_TRUE(live.ok()) << live.status();
  ASSERT_NE(nullptr, live->Holding("/"));
}

}  // namespace
}  // namespace dulm::mounts
