#include "quarantine/vault.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string_view>
#include <vector>

#include "absl/strings/str_cat.h"
#include "platform/env/remove_nofollow.h"
#include "utils/oserror.h"

namespace dulm::quarantine {
namespace {

constexpr uid_t kOwner = 0;
constexpr int kReadDir = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Larger than any record of a path the walk can give (deeper than PATH_MAX, every byte
// percent-encoded), small enough to read whole.
constexpr size_t kMaxRecord = 4 << 20;

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool Private(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == kOwner && (st.st_mode & 07777) == 0700;
}

// Opens directory `name` in `at` (readable, never through a link), making it first with
// `create`. A directory made here is given mode 0700 whatever the umask, and removed again when
// the file system will not have it so; one found is taken as it is, and must already be root's
// with mode 0700.
absl::StatusOr<utils::ScopedFd> OpenPrivateDir(int at, const std::string& name,
                                               const std::string& path, bool create) {
  bool made = false;
  if (create) {
    if (::mkdirat(at, name.c_str(), 0700) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      return utils::OsError(path, errno);
    }
  }
  utils::ScopedFd fd(::openat(at, name.c_str(), kReadDir));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ENOENT) return utils::OsError(path, err);
    if (err == ELOOP || err == ENOTDIR) {
      return absl::FailedPreconditionError(
          absl::StrCat(path, ": not a directory owned by root with mode 0700"));
    }
    return utils::OsError(path, err);
  }
  struct stat st;
  if (made) (void)::fchmod(fd.get(), 0700);  // outcome checked just below
  if (::fstat(fd.get(), &st) != 0) return utils::OsError(path, errno);
  if (!Private(st)) {
    // A file system that cannot hold such a directory (vfat, exfat): leave no trace of it.
    if (made) (void)::unlinkat(at, name.c_str(), AT_REMOVEDIR);  // outcome not acted on
    return absl::FailedPreconditionError(
        absl::StrCat(path, ": not a directory owned by root with mode 0700"));
  }
  return fd;
}

// The ids named in directory `fd` (other names are not ours and are left alone).
void CollectIds(int fd, std::map<std::string, int>* ids, int bit) {
  const int copy = ::dup(fd);
  if (copy < 0) return;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return;
  }
  ::rewinddir(dir);
  while (struct dirent* e = ::readdir(dir)) {
    if (IsId(e->d_name)) (*ids)[e->d_name] |= bit;
  }
  ::closedir(dir);
}

// The extended attribute that holds a file's capabilities (setcap).
constexpr char kCapabilityXattr[] = "security.capability";

// The value of extended attribute `name` of `fd`; false when it has none (or it is unreadable).
bool ReadXattr(int fd, const char* name, std::string* value) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
    if (size < 0) return false;
    value->resize(static_cast<size_t>(size));
    const ssize_t got = ::fgetxattr(fd, name, value->data(), value->size());
    if (got >= 0) {
      value->resize(static_cast<size_t>(got));
      return true;
    }
    if (errno != ERANGE) return false;  // ERANGE: it grew meanwhile
  }
  return false;
}

bool ReadAll(int fd, std::string* out) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > kMaxRecord) return false;
  }
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Copies `size` bytes from `src` to `dst` (both at offset 0); 0, or the errno.
int CopyBytes(int src, int dst, int64_t size) {
  off_t done = 0;
  // copy_file_range where the kernel and any system-call filter allow it between these file
  // systems, read and write otherwise.
  while (done < size) {
    const ssize_t n = ::copy_file_range(src, nullptr, dst, nullptr,
                                        static_cast<size_t>(size - done), 0);
    if (n > 0) {
      done += n;
      continue;
    }
    if (n == 0) break;  // shorter than it was: the caller sees the change
    if (errno == EINTR) continue;
    if (done == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                      errno == EOPNOTSUPP || errno == EPERM)) {
      break;
    }
    return errno;
  }
  if (done >= size) return 0;
  if (::lseek(src, done, SEEK_SET) < 0 || ::lseek(dst, done, SEEK_SET) < 0) return errno;
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(src, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (!WriteAll(dst, std::string_view(buf.data(), static_cast<size_t>(n)))) {
      return errno != 0 ? errno : EIO;
    }
  }
}

// Copies every extended attribute of `src` that `dst`'s file system takes (an attribute of a
// namespace it does not hold is left behind rather than the copy given up).
void CopyXattrs(int src, int dst) {
  std::string names;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = ::flistxattr(src, nullptr, 0);
    if (size <= 0) return;
    names.resize(static_cast<size_t>(size));
    const ssize_t got = ::flistxattr(src, names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<size_t>(got));
      break;
    }
    if (errno != ERANGE) return;
    names.clear();
  }
  for (size_t at = 0; at < names.size();) {
    const std::string name(names.c_str() + at);
    at += name.size() + 1;
    std::string value;
    if (name.empty() || !ReadXattr(src, name.c_str(), &value)) continue;
    (void)::fsetxattr(dst, name.c_str(), value.data(), value.size(), 0);  // best effort, above
  }
}

}  // namespace

absl::StatusOr<Vault> Vault::Open(int top_fd, const std::string& top, bool create) {
  const std::string path =
      absl::StrCat(top, top.empty() || top.back() != '/' ? "/" : "", kFolderName);
  auto prefix = [&](const absl::Status& s) {
    return absl::Status(s.code(), absl::StrCat("quarantine folder ", s.message()));
  };
  absl::StatusOr<utils::ScopedFd> root = OpenPrivateDir(top_fd, kFolderName, path, create);
  if (!root.ok()) return prefix(root.status());
  absl::StatusOr<utils::ScopedFd> files =
      OpenPrivateDir(root->get(), "files", path + "/files", create);
  if (!files.ok()) return prefix(files.status());
  absl::StatusOr<utils::ScopedFd> info = OpenPrivateDir(root->get(), "info", path + "/info", create);
  if (!info.ok()) return prefix(info.status());
  struct stat st;
  if (::fstat(root->get(), &st) != 0) return prefix(utils::OsError(path, errno));
  return Vault(path, std::move(*files), std::move(*info), st.st_dev, st.st_ino);
}

namespace {

// The record of `st` as its file is moved at `moved`, with path, row and reported from `info`.
Info Recorded(Info info, const struct stat& st, int64_t moved) {
  info.mode = st.st_mode & 07777;
  info.uid = st.st_uid;
  info.gid = st.st_gid;
  info.size = st.st_size;
  info.mtime_sec = st.st_mtim.tv_sec;
  info.mtime_nsec = st.st_mtim.tv_nsec;
  info.moved = moved;
  return info;
}

}  // namespace

absl::StatusOr<std::string> Vault::NewRecord(const Info& info) {
  for (int attempt = 0;; ++attempt) {
    std::string id = NewId(info.moved);
    struct stat st;
    absl::Status written = ::fstatat(files_.get(), id.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
                               ? absl::AlreadyExistsError("an unrecorded file of that id")
                               : WriteRecord(id, info);
    if (written.ok()) return id;
    if (!absl::IsAlreadyExists(written) || attempt == 8) return written;
  }
}

absl::StatusOr<std::string> Vault::Put(int dir_fd, const std::string& name,
                                       const struct stat& expected, Info info, int64_t moved,
                                       int* rename_errno) {
  *rename_errno = 0;
  // The record first, synced, so that a file in files/ always has one: whatever stops this
  // process leaves either the file where it was (and at most a record without a file, which
  // List shows and Purge takes) or the file here with its record.
  info = Recorded(std::move(info), expected, moved);
  absl::StatusOr<std::string> id = NewRecord(info);
  if (!id.ok()) return id.status();
  if (::renameat2(dir_fd, name.c_str(), files_.get(), id->c_str(), RENAME_NOREPLACE) != 0) {
    *rename_errno = errno;
    (void)::unlinkat(info_.get(), id->c_str(), 0);  // outcome not acted on: nothing moved
    return utils::OsError(absl::StrCat("rename ", info.path, " to ", path_, "/files/", *id), *rename_errno);
  }
  // What was moved is what the name held at the moment of the rename; the caller looked at
  // `expected`, but the name may have been replaced since. Anything else goes back.
  struct stat st;
  if (::fstatat(files_.get(), id->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Purged the moment it arrived (dulmctl quarantine purge): nothing of it is left to record.
    (void)::unlinkat(info_.get(), id->c_str(), 0);  // outcome not acted on: may be gone too
    return id;
  }
  if (!S_ISREG(st.st_mode) || !SameFile(st, expected)) {
    if (::renameat2(files_.get(), id->c_str(), dir_fd, name.c_str(), RENAME_NOREPLACE) == 0) {
      (void)::unlinkat(info_.get(), id->c_str(), 0);  // outcome not acted on
      return absl::FailedPreconditionError(absl::StrCat(name, ": replaced since it was looked at"));
    }
    // The name was taken again meanwhile: keep it here, recorded as what it is.
    (void)::unlinkat(info_.get(), id->c_str(), 0);  // outcome not acted on
    info = Recorded(std::move(info), st, moved);
    (void)WriteRecord(*id, info);  // outcome not acted on: List shows a file without one
  }
  // A purge during the move may have taken the record of what was not here yet.
  struct stat record;
  if (::fstatat(info_.get(), id->c_str(), &record, AT_SYMLINK_NOFOLLOW) != 0) {
    (void)WriteRecord(*id, info);  // outcome not acted on: List shows a file without one
  }
  (void)::fsync(files_.get());  // outcome not acted on: the move itself is done
  return id;
}

absl::StatusOr<std::string> Vault::PutCopy(int dir_fd, const std::string& name,
                                           const struct stat& expected, Info info,
                                           int64_t moved, int* copy_errno) {
  *copy_errno = 0;
  auto failed = [&](const std::string& what, int err) {
    *copy_errno = err;
    return utils::OsError(absl::StrCat(what, " ", info.path), err);
  };
  // O_NONBLOCK so that nothing but a regular file could keep us waiting.
  utils::ScopedFd src(::openat(dir_fd, name.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (src.get() < 0) {
    if (errno == ELOOP) return absl::FailedPreconditionError(name + ": replaced by a link");
    return failed("open", errno);
  }
  struct stat st;
  if (::fstat(src.get(), &st) != 0) return failed("stat", errno);
  if (!S_ISREG(st.st_mode) || !SameFile(st, expected)) {
    return absl::FailedPreconditionError(absl::StrCat(name, ": replaced since it was looked at"));
  }
  info = Recorded(std::move(info), st, moved);
  absl::StatusOr<std::string> id = NewRecord(info);
  if (!id.ok()) return id.status();
  auto drop = [&] {
    (void)::unlinkat(files_.get(), id->c_str(), 0);  // outcome not acted on
    (void)::unlinkat(info_.get(), id->c_str(), 0);   // outcome not acted on
  };
  utils::ScopedFd dst(::openat(files_.get(), id->c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (dst.get() < 0) {
    const int err = errno;
    (void)::unlinkat(info_.get(), id->c_str(), 0);  // outcome not acted on
    return failed(absl::StrCat("create ", path_, "/files/", *id, " for"), err);
  }
  // The bytes, then what a change of owner would undo (set-id bits, capabilities) after it.
  int err = CopyBytes(src.get(), dst.get(), st.st_size);
  if (err == 0 && ::fchown(dst.get(), st.st_uid, st.st_gid) != 0) err = errno;
  if (err == 0) CopyXattrs(src.get(), dst.get());
  if (err == 0 && ::fchmod(dst.get(), st.st_mode & 07777) != 0) err = errno;
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (err == 0 && ::futimens(dst.get(), times) != 0) err = errno;
  if (err == 0 && ::fsync(dst.get()) != 0) err = errno;
  if (err != 0) {
    drop();
    return failed("copy", err);
  }
  // The original goes only when it is still what was copied.
  struct stat now;
  if (::fstat(src.get(), &now) != 0 || now.st_size != st.st_size ||
      now.st_mtim.tv_sec != st.st_mtim.tv_sec || now.st_mtim.tv_nsec != st.st_mtim.tv_nsec ||
      ::fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(now, st)) {
    drop();
    return absl::FailedPreconditionError(absl::StrCat(name, ": changed while it was copied"));
  }
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
    const int unlink_err = errno;
    drop();
    return failed("unlink", unlink_err);
  }
  // A purge during the copy may have taken the record of what was not here yet.
  struct stat record;
  if (::fstatat(info_.get(), id->c_str(), &record, AT_SYMLINK_NOFOLLOW) != 0) {
    (void)WriteRecord(*id, info);  // outcome not acted on: List shows a file without one
  }
  (void)::fsync(files_.get());  // outcome not acted on: the copy itself is synced
  return id;
}

absl::Status Vault::WriteRecord(const std::string& id, const Info& info) {
  const std::string path = absl::StrCat(path_, "/info/", id);
  utils::ScopedFd fd(::openat(info_.get(), id.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return utils::OsError(path, errno);
  if (!WriteAll(fd.get(), EncodeInfo(info)) || ::fsync(fd.get()) != 0) {
    const int err = errno;
    (void)::unlinkat(info_.get(), id.c_str(), 0);  // outcome not acted on
    return utils::OsError(path, err);
  }
  return absl::OkStatus();
}

absl::StatusOr<Info> Vault::ReadInfo(const std::string& id) const {
  const std::string path = absl::StrCat(path_, "/info/", id);
  if (!IsId(id)) return absl::NotFoundError(absl::StrCat(path, ": no such item"));
  utils::ScopedFd fd(::openat(info_.get(), id.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return utils::OsError(path, errno);
  std::string text;
  if (!ReadAll(fd.get(), &text)) return absl::DataLossError(absl::StrCat(path, ": unreadable"));
  absl::StatusOr<Info> info = DecodeInfo(text);
  if (!info.ok()) return absl::DataLossError(absl::StrCat(path, ": ", info.status().message()));
  return info;
}

std::vector<Vault::Item> Vault::List() const {
  std::map<std::string, int> ids;
  CollectIds(files_.get(), &ids, 1);
  CollectIds(info_.get(), &ids, 2);
  std::vector<Item> items;
  for (const auto& [id, bits] : ids) {
    Item item{id, absl::NotFoundError("no record"), (bits & 1) != 0, 0, 0};
    struct stat st;
    const bool stat_ok =
        item.has_file ? ::fstatat(files_.get(), id.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
                      : ::fstatat(info_.get(), id.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (stat_ok) {
      item.size = item.has_file ? st.st_size : 0;
      item.moved = st.st_ctim.tv_sec;
    }
    if (bits & 2) item.info = ReadInfo(id);
    if (item.info.ok()) {
      item.size = item.info->size;
      item.moved = item.info->moved;
    }
    items.push_back(std::move(item));
  }
  return items;
}

bool Vault::HasFile(const std::string& id) const {
  struct stat st;
  return IsId(id) && ::fstatat(files_.get(), id.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

absl::Status Vault::Restore(const std::string& id, const Info* info, int dest_fd,
                            const std::string& dest_name) {
  const std::string path = absl::StrCat(path_, "/files/", id);
  if (!IsId(id)) return absl::NotFoundError(absl::StrCat(path, ": no such item"));
  // The item as it is now; O_NONBLOCK so that nothing but a regular file could keep us waiting.
  utils::ScopedFd fd(
      ::openat(files_.get(), id.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return utils::OsError(path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return utils::OsError(path, errno);
  if (!S_ISREG(st.st_mode)) return absl::FailedPreconditionError(path + ": not a regular file");
  struct stat there;
  if (::fstatat(dest_fd, dest_name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
    return absl::AlreadyExistsError("file exists");
  }
  if (info != nullptr) {
    // Only what differs from the record changes: a change of owner makes the kernel drop the
    // file's capabilities and set-id bits, so the capabilities are put back after it and the
    // mode is set again. The folder is root's alone, so nobody sees the item between steps.
    const bool owner = st.st_uid != info->uid || st.st_gid != info->gid;
    if (owner) {
      std::string caps;
      const bool had_caps = ReadXattr(fd.get(), kCapabilityXattr, &caps);
      if (::fchown(fd.get(), info->uid, info->gid) != 0) return utils::OsError(path, errno);
      if (had_caps &&
          ::fsetxattr(fd.get(), kCapabilityXattr, caps.data(), caps.size(), 0) != 0) {
        return utils::OsError(path, errno);
      }
    }
    if (owner || (st.st_mode & 07777) != (info->mode & 07777)) {
      if (::fchmod(fd.get(), info->mode & 07777) != 0) return utils::OsError(path, errno);
    }
    if (st.st_mtim.tv_sec != info->mtime_sec || st.st_mtim.tv_nsec != info->mtime_nsec) {
      const struct timespec times[2] = {{0, UTIME_OMIT}, {info->mtime_sec, info->mtime_nsec}};
      if (::futimens(fd.get(), times) != 0) return utils::OsError(path, errno);
    }
  }
  if (::renameat2(files_.get(), id.c_str(), dest_fd, dest_name.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    if (err == EEXIST) return absl::AlreadyExistsError("file exists");
    if (err == EXDEV) {
      return absl::FailedPreconditionError(
          absl::StrCat("on another file system than ", path_, " (files are never copied)"));
    }
    return utils::OsError(path, err);
  }
  (void)::unlinkat(info_.get(), id.c_str(), 0);  // outcome not acted on: the file is back
  return absl::OkStatus();
}

int Vault::Purge(int64_t before, const std::function<void(const Item&)>& gone_item) {
  int gone = 0;
  for (const Item& item : List()) {
    if (item.moved >= before) continue;
    if (item.has_file && ::unlinkat(files_.get(), item.id.c_str(), 0) != 0 && errno != ENOENT) {
      continue;  // the record stays while the file does
    }
    (void)::unlinkat(info_.get(), item.id.c_str(), 0);  // outcome not acted on: may be absent
    ++gone;
    if (gone_item) gone_item(item);
  }
  return gone;
}

std::vector<Vault> FindVaults(int root_fd, const std::vector<std::string>& tops,
                              std::vector<absl::Status>* invalid, env::Env* env) {
  std::vector<Vault> found;
  for (const std::string& top : tops) {
    if (top.empty() || top.front() != '/') continue;
    env::ParentDir dir = env::OpenParentNoFollowAt(
        root_fd, absl::StrCat(top, top.back() == '/' ? "" : "/", kFolderName), env);
    if (dir.error != 0) continue;  // the top itself is gone or not reachable without a link
    absl::StatusOr<Vault> vault = Vault::Open(dir.dir.get(), top, /*create=*/false);
    if (!vault.ok()) {
      if (invalid != nullptr && vault.status().code() != absl::StatusCode::kNotFound) {
        invalid->push_back(vault.status());
      }
      continue;
    }
    bool seen = false;
    for (const Vault& v : found) seen = seen || v.SameFolder(*vault);
    if (!seen) found.push_back(std::move(*vault));
  }
  return found;
}

}  // namespace dulm::quarantine
