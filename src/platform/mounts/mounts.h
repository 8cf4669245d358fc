// The mount table: which file systems are mounted where, read from /proc/self/mountinfo.
//
// A line of mountinfo (proc(5)):
//   line    := id parent major ":" minor root mount_point mount_options {optional} "-"
//              fstype source super_options
//   a field := bytes without space, tab or line feed, where "\ooo" (three octal digits) stands
//              for the byte ooo; the kernel writes space, tab, line feed and backslash that way
//              ("\040", "\011", "\012", "\134").
//
// Thread-safe: a MountTable is immutable after it is made.

#ifndef DULM_PLATFORM_MOUNTS_MOUNTS_H_
#define DULM_PLATFORM_MOUNTS_MOUNTS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace dulm::mounts {

// Where the running process reads its own mount table.
inline constexpr char kMountInfoPath[] = "/proc/self/mountinfo";

struct Mount {
  uint64_t id = 0;
  uint64_t parent_id = 0;
  uint32_t major = 0;
  uint32_t minor = 0;
  std::string root;         // the directory of the file system that is mounted, "/" for all of it
  std::string mount_point;  // absolute, escapes decoded
  std::string fstype;       // with its subtype: "ext4", "fuse.sshfs"
  std::string source;       // "/dev/sda1", "server:/export", "none"
  bool read_only = false;   // the mount or its file system is read-only
};

// What a walk does with a file system. kLocal: walked. kPseudo (a kernel view, not files) and
// kNetwork (shared with other machines): passed over.
enum class Kind { kLocal, kPseudo, kNetwork };

// The kind of file system type `fstype` (as mountinfo names it, subtype included). Types that
// are not listed are kLocal, except FUSE ones ("fuse", "fuse.<subtype>"), which are kNetwork.
Kind Classify(std::string_view fstype);

// "local", "pseudo", "network".
std::string_view KindName(Kind kind);

class MountTable {
 public:
  MountTable() = default;

  // The table that mountinfo text `text` describes, in its order. A malformed line makes an
  // error "mountinfo line <n>: <what>" (numbered from 1); empty lines are skipped.
  static absl::StatusOr<MountTable> Parse(std::string_view text);

  // The table in the file `path`. Errors: "open <path>: <errno text>", "read <path>: ...", and
  // those of Parse.
  static absl::StatusOr<MountTable> Read(const std::string& path = kMountInfoPath);

  const std::vector<Mount>& entries() const { return entries_; }

  // The mount that holds absolute path `path`: the one whose mount point is the longest
  // leading run of whole components of `path` ("/mnt/a" holds "/mnt/a" and "/mnt/a/b", not
  // "/mnt/ab"); among equal mount points the later one, which covers the earlier. nullptr when
  // none does (an empty table, a relative path). `path` is taken as it is: no "." or ".."
  // resolution and no symbolic links followed.
  const Mount* Holding(std::string_view path) const;

 private:
  std::vector<Mount> entries_;
};

}  // namespace dulm::mounts

#endif  // DULM_PLATFORM_MOUNTS_MOUNTS_H_
