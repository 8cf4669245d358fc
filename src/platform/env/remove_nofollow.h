// Removal of a path that follows no symbolic link in any component.
//
// The agent removes matched paths as root inside trees that users can write, long after the
// walk saw them. A user could meanwhile replace a directory on the path by a symbolic link to
// somewhere else; a removal by plain path would then follow it. Here the parent directory is
// opened from "/" without following any link (openat2 with RESOLVE_NO_SYMLINKS, or component
// by component with O_NOFOLLOW where openat2 is missing), and the last component is removed
// relative to that descriptor, so a link anywhere on the path stops the removal. Paths longer
// than PATH_MAX are opened in pieces shorter than PATH_MAX.
//
// Thread-safe: no state.

#ifndef DULM_PLATFORM_ENV_REMOVE_NOFOLLOW_H_
#define DULM_PLATFORM_ENV_REMOVE_NOFOLLOW_H_

#include <string>

#include "absl/status/status.h"
#include "platform/env/env.h"
#include "utils/scoped_fd.h"

namespace dulm::env {

// Removes `path` when it exists: a file, a symbolic link itself (never its target, and whether
// or not the target exists), or an empty directory. Gives OK when there is nothing to remove:
// the path, or its parent, is absent. Errors, as
// "remove <path>: <reason>": the removal failed (a directory that is not empty, missing
// permission), or a component of the parent is a symbolic link ("too many levels of symbolic
// links"), in which case nothing is touched. Absolute paths are resolved beneath env's
// FsRoot(); openat2 is used where env has it.
[[nodiscard]] absl::Status RemoveFileNoFollow(const std::string& path,
                                              Env* env = Env::Default());

// The same, with "/" being the directory `root_fd` (absolute paths are resolved beneath it and
// cannot leave it). Relative paths are resolved from the working directory in both forms.
[[nodiscard]] absl::Status RemoveFileNoFollowAt(int root_fd, const std::string& path,
                                                Env* env = Env::Default());

// The parent directory of a path, opened the same way, for operations other than removal (the
// quarantine's move) that must not follow a link either.
struct ParentDir {
  utils::ScopedFd dir;    // an O_PATH descriptor of the parent; -1 when error is set
  std::string name;       // the last component
  bool dir_only = false;  // the path ended in '/'
  int error = 0;          // errno: ENOENT or ENOTDIR (a component is absent or not a
                          // directory), ELOOP (a symbolic link), EBUSY (no last component:
                          // "/", "." or ".."), ENAMETOOLONG, or what opening gave
};
// Opens the parent of `path` beneath `root_fd` (absolute paths; relative ones from the working
// directory), following no symbolic link in any component.
ParentDir OpenParentNoFollowAt(int root_fd, const std::string& path,
                               Env* env = Env::Default());

}  // namespace dulm::env

#endif  // DULM_PLATFORM_ENV_REMOVE_NOFOLLOW_H_
