// The directories that a walk passes over in both modes, whatever their name: the mount points
// of file systems it does not walk, and the quarantine folders.
//
// A passed-over directory is neither walked nor recorded as a name of its parent, exactly like
// a hidden directory in a walk that is not full; a passed-over file (a file can be a mount
// point: a device node bound from devtmpfs) is not recorded either.
//
// Thread-safe for readers once filled: listing threads look paths up concurrently.

#ifndef DULM_APP_PASS_OVER_H_
#define DULM_APP_PASS_OVER_H_

#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "platform/mounts/mounts.h"

namespace dulm::app {

class PassOver {
 public:
  // Adds the absolute path `path` ("/proc", "/home/ann/remote"); repeated and trailing slashes
  // are dropped. "/" itself and relative paths are not added (the root is where a walk
  // starts, never an entry of a directory).
  void Add(std::string_view path);

  bool empty() const { return dirs_.empty(); }

  // The names of the passed-over entries of directory `dir`, spelt as the walker spells its
  // directories ("/" for the root, no trailing slash), or nullptr when it has none. Costs about
  // one length comparison per parent directory held (a few dozen at most), so a walk can ask
  // for every directory it lists.
  const std::vector<std::string>* NamesIn(std::string_view dir) const;

  // True when absolute, clean `path` is one of the paths added or lies beneath one.
  bool Holds(std::string_view path) const;

  // Every path added, in order of adding, without repeats.
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  struct Dir {
    std::string path;
    std::vector<std::string> names;
  };
  std::vector<Dir> dirs_;
  std::vector<std::string> paths_;
};

// Whether `name` is one of `names` (as NamesIn gives them; null: none).
inline bool Contains(const std::vector<std::string>* names, std::string_view name) {
  if (names == nullptr) return false;
  for (const std::string& n : *names) {
    if (n == name) return true;
  }
  return false;
}

// The name of a quarantine folder at the top of a file system.
inline constexpr char kQuarantineFolder[] = ".dulm-quarantine";

// What one check passes over, from the mount table read at its start:
//  - the mount point of every pseudo and network file system (mounts::Classify), logged at
//    info level as "mount points passed over: %v" with their list (in table order);
//  - at the mount point of every other one, its quarantine folder, when that is a directory
//    owned by root with mode 0700 (a folder of that name made by a user is walked).
// Only mounts that their paths lead to count: a mount covered by a later one, at its own point
// or at a directory above it, shows the covering file system's directory at its path, and that
// is walked like any other.
// A table that could not be read passes over nothing and is logged at error level as
// "mount table: %v" with its error. `fs_root`, when not empty, is the directory that stands
// for "/" (tests): only mount points at or below it count, as paths below it.
PassOver CheckPassOver(const absl::StatusOr<mounts::MountTable>& table,
                       const std::string& fs_root = "");

// The same for a table at hand, without the log line. With `any_quarantine_folder` the
// quarantine folder's path at the top of every local file system is in it whatever is there
// now (for names that appear later).
PassOver PassOverOf(const mounts::MountTable& table, const std::string& fs_root = "",
                    bool any_quarantine_folder = false);

}  // namespace dulm::app

#endif  // DULM_APP_PASS_OVER_H_
