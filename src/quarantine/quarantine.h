// Removal of a check's matched paths with quarantine: a regular file is moved into the
// quarantine folder at the top of its own file system (vault.h) instead of being unlinked, so
// that an administrator can put it back with dulmctl quarantine. Where its own file system has no
// usable folder (a user made something of that name, the file system is full, or the file lies
// on a file system the mount table does not show), the file is copied into the folder of the
// file system that holds the agent's home, up to a size, and then unlinked. Symbolic links,
// empty directories and everything else are removed as they are (a link itself, never its
// target), and so is a regular file that can be neither moved nor copied: the outcome then
// says why.
//
// Each path is resolved once (FindTarget): every directory on the way opened without following
// a symbolic link, and everything done to the path afterwards is done in that directory, so the
// outcome is what happened to the entry that was looked at.
//
// One Quarantine serves one check, on that check's worker: not thread-safe. It opens each
// folder at most once.

#ifndef DULM_QUARANTINE_QUARANTINE_H_
#define DULM_QUARANTINE_QUARANTINE_H_

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/env/env.h"
#include "platform/mounts/mounts.h"
#include "quarantine/vault.h"
#include "utils/scoped_fd.h"

namespace dulm::quarantine {

// A matched path as it was found: its parent directory, opened without following any link,
// the entry's name in it and what the entry was.
struct Target {
  std::string path;       // as the walk gave it, for records and messages
  utils::ScopedFd dir;    // the parent directory (O_PATH)
  std::string name;       // the last component
  struct stat st = {};    // of `name` in `dir`, not followed
};

// Looks `path` up beneath `root_fd` (absolute paths; each directory on the way opened without
// following a symbolic link, in pieces shorter than PATH_MAX). 0 with *target filled, or the
// errno: ENOENT or ENOTDIR when nothing is there, ELOOP for a symbolic link on the way.
int FindTarget(int root_fd, const std::string& path, env::Env* env, Target* target);

// True when `a` and `b` are the same entry: the same file, of the same type.
bool SameEntry(const struct stat& a, const struct stat& b);

// What became of one target.
struct Outcome {
  enum class Kind {
    kRemoved,      // removed as without quarantine (not a regular file, or quarantine off)
    kQuarantined,  // moved into a folder as `id`
    kUnlinked,     // a regular file removed after all, for `reason`
    kVanished,     // nothing there any more when it was acted on
    kNotEmpty,     // a directory with entries, kept
    kReplaced,     // something else had taken the name when it was acted on: kept
    kFailed,       // still there: `reason` says why
  };
  Kind kind = Kind::kRemoved;
  std::string id;      // kQuarantined
  std::string reason;  // kUnlinked: why the file could not be quarantined; kFailed: the error;
                       // kQuarantined: empty when moved, "copied to <folder>: <why>" when copied
};

// Removes `target` as without quarantine: unlinks it, or removes it as a directory when it is
// one (only an empty one goes).
Outcome RemoveTarget(const Target& target);

// The largest file copied into another file system's folder when the caller does not say (the
// check says: the setting quarantine_copy_max); 0: none is.
inline constexpr int64_t kCopyMax = int64_t{1} << 30;

class Quarantine {
 public:
  struct Options {
    env::Env* env = env::Env::Default();  // the directory that stands for "/" (FsRoot) and
                                          // whether openat2 resolves paths (not owned, never
                                          // null)
    std::vector<std::string> tops;  // mount points of the walked file systems, absolute; the
                                    // longest one holding a path is that path's top ("/" if none)
    int64_t reported = 0;           // the check's reported time, Unix seconds, for the records
    int64_t now = 0;                // the time of the moves, Unix seconds
    int days = 0;                   // how long items are kept; 0: no quarantine at all
    // The agent's home as a path of the walk; empty: none. A file whose own file system has no
    // usable folder is copied into the folder of the file system that holds it, when it is no
    // larger than `copy_max` bytes.
    std::string home;
    int64_t copy_max = kCopyMax;
  };
  explicit Quarantine(Options options);
  ~Quarantine();
  Quarantine(const Quarantine&) = delete;
  Quarantine& operator=(const Quarantine&) = delete;

  // Removes `target`, matched by blacklist row `row`: a regular file into quarantine, where it
  // can be. The file moved is the one `target.st` describes, or none.
  Outcome Remove(const Target& target, const std::string& row);
  // The same for `path`, looked up once with FindTarget.
  Outcome Remove(const std::string& path, const std::string& row);

  // Deletes the items older than `days` from the folders at every top (those that exist and are
  // valid; none is made). Gives how many went; `gone`, when given, is told of each. Does
  // nothing when days is 0.
  int Expire(const std::function<void(const Vault::Item&)>& gone = nullptr);

  // The top of the file system that holds `path`: the longest of `tops` that is `path` or a
  // directory above it (paths compared with repeated separators taken as one).
  static std::string TopOf(const std::vector<std::string>& tops, const std::string& path);

 private:
  int root() const { return root_.get(); }
  env::Env* env() const { return options_.env; }
  // The folder at `top`, made when absent; opened once per check.
  absl::StatusOr<Vault>& VaultAt(const std::string& top);

  Options options_;
  utils::ScopedFd root_;  // the Env's "/"; -1 when it cannot be opened (nothing is done)
  std::map<std::string, absl::StatusOr<Vault>> vaults_;
};

// The mount points of the local file systems in `table` (those the walk covers), for tops.
std::vector<std::string> LocalTops(const mounts::MountTable& table);

}  // namespace dulm::quarantine

#endif  // DULM_QUARANTINE_QUARANTINE_H_
