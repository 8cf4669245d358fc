// Removal of a check's matched paths with quarantine: a regular file is moved into the
// quarantine folder at the top of its own file system (vault.h) instead of being unlinked, so
// that an administrator can put it back with dulm-quarantine. Symbolic links, empty
// directories and everything else are removed as env::RemoveFileNoFollow removes them, and so
// is a regular file wherever the move cannot be done safely: the outcome then says why.
//
// One Quarantine serves one check, on that check's worker: not thread-safe. It opens each
// folder at most once.

#ifndef DULM_QUARANTINE_QUARANTINE_H_
#define DULM_QUARANTINE_QUARANTINE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/env/env.h"
#include "platform/mounts/mounts.h"
#include "quarantine/vault.h"

namespace dulm::quarantine {

struct Outcome {
  enum class Kind {
    kRemoved,      // removed as without quarantine (not a regular file, quarantine off, absent)
    kQuarantined,  // moved into the folder as `id`
    kUnlinked,     // a regular file removed after all, for `reason`
  };
  Kind kind = Kind::kRemoved;
  std::string id;        // kQuarantined
  std::string reason;    // kUnlinked: why the file could not be quarantined
  absl::Status removal;  // the removal's error ("remove <path>: <reason>"), as RemoveFileNoFollow
};

class Quarantine {
 public:
  struct Options {
    env::Env* env = nullptr;        // the directory that stands for "/" (FsRoot) and whether
                                    // openat2 resolves paths (not owned); null: the default Env
    std::vector<std::string> tops;  // mount points of the walked file systems, absolute; the
                                    // longest one holding a path is that path's top ("/" if none)
    int64_t reported = 0;           // the check's reported time, Unix seconds, for the records
    int64_t now = 0;                // the time of the moves, Unix seconds
    int days = 0;                   // how long items are kept; 0: no quarantine at all
  };
  explicit Quarantine(Options options);
  ~Quarantine();
  Quarantine(const Quarantine&) = delete;
  Quarantine& operator=(const Quarantine&) = delete;

  // Removes `path`, matched by blacklist row `row`, never following a symbolic link.
  Outcome Remove(const std::string& path, const std::string& row);

  // Deletes the items older than `days` from the folders at every top (those that exist and are
  // valid; none is made). Gives how many went. Does nothing when days is 0.
  int Expire();

  // The top of the file system that holds `path`: the longest of `tops` that is `path` or a
  // directory above it (paths compared with repeated separators taken as one).
  static std::string TopOf(const std::vector<std::string>& tops, const std::string& path);

 private:
  int root() const { return root_.get(); }
  env::Env* env() const { return options_.env != nullptr ? options_.env : env::Env::Default(); }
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
