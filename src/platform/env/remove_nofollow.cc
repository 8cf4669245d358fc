#include "platform/env/remove_nofollow.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "utils/oserror.h"
#include "utils/scoped_fd.h"

namespace dulm::env {
namespace {

constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// Opens the directory `rel` (relative, shorter than PATH_MAX) beneath `dirfd` without following
// any symbolic link; `in_root` keeps ".." from climbing above `dirfd`; `openat2` whether to
// try openat2 first. -1 with errno on failure.
int OpenNoFollow(int dirfd, const std::string& rel, bool in_root, bool openat2) {
  if (openat2) {
    struct open_how how = {};
    how.flags = kDirFlags;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | (in_root ? RESOLVE_IN_ROOT : 0);
    for (;;) {
      long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno != ENOSYS && errno != EPERM) return -1;
      break;  // no openat2 here (or a filter refuses it): walk the components
    }
  }
  // One component at a time, each opened with O_NOFOLLOW (a link opens as itself) and checked
  // to be a directory.
  utils::ScopedFd dir(-1);
  int at = dirfd;
  size_t pos = 0;
  while (pos < rel.size()) {
    size_t end = rel.find('/', pos);
    if (end == std::string::npos) end = rel.size();
    std::string name = rel.substr(pos, end - pos);
    pos = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      errno = EXDEV;  // never produced by the walk; refuse rather than reason about it
      return -1;
    }
    int fd;
    do {
      fd = ::openat(at, name.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct stat st;
    int err = 0;
    if (::fstat(fd, &st) != 0) {
      err = errno;
    } else if (!S_ISDIR(st.st_mode)) {
      err = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
    }
    if (err != 0) {
      ::close(fd);
      errno = err;
      return -1;
    }
    dir.reset(fd);
    at = fd;
  }
  if (dir.get() < 0) return ::openat(dirfd, ".", kDirFlags);
  return dir.release();
}

}  // namespace

ParentDir OpenParentNoFollowAt(int root_fd, const std::string& path, Env* env) {
  ParentDir out;
  // Split into parent and last component; trailing separators mean "a directory".
  std::string_view p(path);
  while (p.size() > 1 && p.back() == '/') {
    p.remove_suffix(1);
    out.dir_only = true;
  }
  const size_t slash = p.rfind('/');
  out.name = std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
  if (out.name.empty() || out.name == "." || out.name == "..") {
    out.error = EBUSY;
    return out;
  }
  const bool absolute = !p.empty() && p.front() == '/';
  std::string parent(slash == std::string_view::npos ? "" : p.substr(0, slash));
  while (!parent.empty() && parent.front() == '/') parent.erase(0, 1);

  // Open the parent from the start directory in pieces shorter than PATH_MAX.
  const int start = absolute ? root_fd : AT_FDCWD;
  const bool openat2 = env->HasOpenat2();
  int at = start;
  size_t pos = 0;
  do {
    size_t len = parent.size() - pos;
    if (len >= PATH_MAX) {
      size_t cut = parent.rfind('/', pos + PATH_MAX - 2);
      if (cut == std::string::npos || cut < pos) {
        out.dir.reset(-1);
        out.error = ENAMETOOLONG;
        return out;
      }
      len = cut - pos;
    }
    std::string piece = parent.substr(pos, len);
    pos += len;
    while (pos < parent.size() && parent[pos] == '/') ++pos;
    if (piece.empty()) piece.push_back('.');  // not = ".": g++ 12 warns falsely (-Wrestrict)
    int fd = OpenNoFollow(at, piece, absolute, openat2);
    if (fd < 0) {
      out.error = errno;
      out.dir.reset(-1);
      return out;
    }
    out.dir.reset(fd);
    at = fd;
  } while (pos < parent.size());
  return out;
}

absl::Status RemoveFileNoFollowAt(int root_fd, const std::string& path, Env* env) {
  ParentDir parent = OpenParentNoFollowAt(root_fd, path, env);
  if (parent.error == ENOENT || parent.error == ENOTDIR) return absl::OkStatus();  // nothing there
  if (parent.error != 0) return utils::PathError("remove", path, parent.error);
  const int dir = parent.dir.get();
  const char* last = parent.name.c_str();

  // The entry itself goes, whatever it is; a symbolic link is never followed, so one whose
  // target is missing goes like any other. Nothing there (ENOENT) is nothing to do.
  int err = 0;
  if (!parent.dir_only) {
    if (::unlinkat(dir, last, 0) == 0) return absl::OkStatus();
    err = errno;
  }
  if (err != ENOENT) {
    if (::unlinkat(dir, last, AT_REMOVEDIR) == 0) return absl::OkStatus();
    if (err == 0 || errno != ENOTDIR) err = errno;
  }
  if (err == ENOENT) return absl::OkStatus();
  return utils::PathError("remove", path, err);
}

absl::Status RemoveFileNoFollow(const std::string& path, Env* env) {
  const std::string root_path = env->FsRoot().empty() ? "/" : env->FsRoot();
  utils::ScopedFd root(::open(root_path.c_str(), kDirFlags));
  if (root.get() < 0) return utils::PathError("remove", path, errno);
  return RemoveFileNoFollowAt(root.get(), path, env);
}

}  // namespace dulm::env
