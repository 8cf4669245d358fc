#include "quarantine/quarantine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <utility>

#include "absl/strings/str_cat.h"
#include "platform/env/remove_nofollow.h"
#include "utils/oserror.h"
#include "utils/path.h"

namespace dulm::quarantine {
namespace {

constexpr int64_t kDay = 24 * 60 * 60;

using utils::CleanPath;

}  // namespace

int FindTarget(int root_fd, const std::string& path, env::Env* env, Target* target) {
  if (root_fd < 0) return EBADF;
  env::ParentDir parent = env::OpenParentNoFollowAt(root_fd, path, env);
  if (parent.error != 0) return parent.error;
  if (::fstatat(parent.dir.get(), parent.name.c_str(), &target->st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno;
  }
  if (parent.dir_only && !S_ISDIR(target->st.st_mode)) return ENOTDIR;
  target->path = path;
  target->dir = std::move(parent.dir);
  target->name = std::move(parent.name);
  return 0;
}

bool SameEntry(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

Outcome RemoveTarget(const Target& target) {
  Outcome out;
  const bool dir = S_ISDIR(target.st.st_mode);
  if (::unlinkat(target.dir.get(), target.name.c_str(), dir ? AT_REMOVEDIR : 0) == 0) return out;
  const int err = errno;
  if (err == ENOENT) {
    out.kind = Outcome::Kind::kVanished;
  } else if (dir && (err == ENOTEMPTY || err == EEXIST)) {
    out.kind = Outcome::Kind::kNotEmpty;
  } else if (err == EISDIR || err == ENOTDIR) {
    out.kind = Outcome::Kind::kReplaced;  // of another type than when it was looked up
  } else {
    out.kind = Outcome::Kind::kFailed;
    out.reason = utils::ErrnoText(err);
  }
  return out;
}

Quarantine::Quarantine(Options options) : options_(std::move(options)) {
  const std::string fs_root = env()->FsRoot();
  root_.reset(::open(fs_root.empty() ? "/" : fs_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

Quarantine::~Quarantine() = default;

std::string Quarantine::TopOf(const std::vector<std::string>& tops, const std::string& path) {
  const std::string p = CleanPath(path);
  std::string best = "/";
  for (const std::string& raw : tops) {
    const std::string top = CleanPath(raw);
    if (top.empty() || top.front() != '/' || top.size() <= best.size()) continue;
    if (utils::PathIsUnder(p, top)) best = top;
  }
  return best;
}

absl::StatusOr<Vault>& Quarantine::VaultAt(const std::string& top) {
  auto it = vaults_.find(top);
  if (it != vaults_.end()) return it->second;
  absl::StatusOr<Vault> vault = absl::InternalError("unset");
  env::ParentDir dir =
      env::OpenParentNoFollowAt(root(), CleanPath(top + "/") + "/" + kFolderName, env());
  if (dir.error != 0) {
    vault = utils::PathError("open", top, dir.error);
  } else {
    vault = Vault::Open(dir.dir.get(), top, /*create=*/true);
  }
  return vaults_.emplace(top, std::move(vault)).first->second;
}

Outcome Quarantine::Remove(const std::string& path, const std::string& row) {
  Target target;
  const int err = FindTarget(root(), path, env(), &target);
  if (err == 0) return Remove(target, row);
  Outcome out;
  out.kind = err == ENOENT || err == ENOTDIR ? Outcome::Kind::kVanished : Outcome::Kind::kFailed;
  out.reason = utils::ErrnoText(err);
  return out;
}

Outcome Quarantine::Remove(const Target& target, const std::string& row) {
  if (options_.days <= 0 || !S_ISREG(target.st.st_mode)) return RemoveTarget(target);
  auto unlink_because = [&](std::string reason) {
    Outcome out = RemoveTarget(target);
    if (out.kind == Outcome::Kind::kRemoved) {
      out.kind = Outcome::Kind::kUnlinked;
      out.reason = std::move(reason);
    }
    return out;
  };
  auto kept = [](Outcome::Kind kind) {
    Outcome out;
    out.kind = kind;
    return out;
  };
  Info info;
  info.path = CleanPath(target.path);
  info.row = row;
  info.reported = options_.reported;
  const std::string top = TopOf(options_.tops, target.path);
  absl::StatusOr<Vault>& vault = VaultAt(top);
  std::string why;  // why the file's own folder cannot take it
  if (vault.ok()) {
    int err = 0;
    absl::StatusOr<std::string> id =
        vault->Put(target.dir.get(), target.name, target.st, info, options_.now, &err);
    if (id.ok()) {
      Outcome out = kept(Outcome::Kind::kQuarantined);
      out.id = *id;
      return out;
    }
    if (err == ENOENT) return kept(Outcome::Kind::kVanished);
    if (absl::IsFailedPrecondition(id.status())) return kept(Outcome::Kind::kReplaced);
    why = err == EXDEV ? absl::StrCat("not on the file system of ", vault->path())
                       : std::string(id.status().message());
  } else {
    why = std::string(vault.status().message());
  }

  // A copy into the folder of the home's file system, where that is another folder (or the
  // same one, which the file could not be renamed into), and where the original can be
  // unlinked afterwards at all.
  struct statvfs fs;
  if (::fstatvfs(target.dir.get(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0) {
    return unlink_because("read-only file system");  // fails as well: neither moved nor copied
  }
  if (options_.home.empty()) return unlink_because(why);
  const std::string home_top = TopOf(options_.tops, options_.home);
  absl::StatusOr<Vault>& other = VaultAt(home_top);
  if (!other.ok()) {
    return unlink_because(home_top == top ? why
                                          : absl::StrCat(why, "; ", other.status().message()));
  }
  if (target.st.st_size > options_.copy_max) {
    return unlink_because(absl::StrCat(why, "; ", target.st.st_size,
                                       " bytes, more than the copy limit of ", options_.copy_max));
  }
  int err = 0;
  absl::StatusOr<std::string> id =
      other->PutCopy(target.dir.get(), target.name, target.st, info, options_.now, &err);
  if (id.ok()) {
    Outcome out = kept(Outcome::Kind::kQuarantined);
    out.id = *id;
    out.reason = absl::StrCat("copied to ", other->path(), ": ", why);
    return out;
  }
  if (err == ENOENT) return kept(Outcome::Kind::kVanished);
  if (absl::IsFailedPrecondition(id.status())) return kept(Outcome::Kind::kReplaced);
  return unlink_because(absl::StrCat(why, "; the copy to ", other->path(), " failed: ",
                                     id.status().message()));
}

int Quarantine::Expire(const std::function<void(const Vault::Item&)>& gone_item) {
  if (options_.days <= 0) return 0;
  const int64_t before = options_.now - static_cast<int64_t>(options_.days) * kDay;
  int gone = 0;
  for (Vault& vault : FindVaults(root(), options_.tops, nullptr, env())) {
    gone += vault.Purge(before, gone_item);
  }
  return gone;
}

std::vector<std::string> LocalTops(const mounts::MountTable& table) {
  std::vector<std::string> tops;
  for (const mounts::Mount& m : table.entries()) {
    if (mounts::Classify(m.fstype) == mounts::Kind::kLocal) tops.push_back(m.mount_point);
  }
  return tops;
}

}  // namespace dulm::quarantine
