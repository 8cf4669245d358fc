#include "quarantine/quarantine.h"

#include <fcntl.h>
#include <sys/stat.h>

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
  const std::string top = TopOf(options_.tops, target.path);
  absl::StatusOr<Vault>& vault = VaultAt(top);
  if (!vault.ok()) return unlink_because(std::string(vault.status().message()));
  Info info;
  info.path = CleanPath(target.path);
  info.row = row;
  info.reported = options_.reported;
  int err = 0;
  absl::StatusOr<std::string> id =
      vault->Put(target.dir.get(), target.name, target.st, info, options_.now, &err);
  Outcome out;
  if (id.ok()) {
    out.kind = Outcome::Kind::kQuarantined;
    out.id = *id;
  } else if (err == ENOENT) {
    out.kind = Outcome::Kind::kVanished;  // gone meanwhile
  } else if (id.status().code() == absl::StatusCode::kFailedPrecondition) {
    out.kind = Outcome::Kind::kReplaced;  // something else had taken the name: put back
  } else if (err == EXDEV) {
    return unlink_because(absl::StrCat("not on the file system of ", vault->path()));
  } else if (err == EROFS) {
    return unlink_because("read-only file system");
  } else {
    return unlink_because(std::string(id.status().message()));
  }
  return out;
}

int Quarantine::Expire() {
  if (options_.days <= 0) return 0;
  const int64_t before = options_.now - static_cast<int64_t>(options_.days) * kDay;
  int gone = 0;
  for (Vault& vault : FindVaults(root(), options_.tops, nullptr, env())) gone += vault.Purge(before);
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
