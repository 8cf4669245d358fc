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
  Outcome out;
  auto remove_plainly = [&] { out.removal = env::RemoveFileNoFollowAt(root(), path, env()); };
  if (options_.days <= 0) {
    remove_plainly();
    return out;
  }
  env::ParentDir parent = env::OpenParentNoFollowAt(root(), path, env());
  struct stat st;
  if (parent.error != 0 || parent.dir_only ||
      ::fstatat(parent.dir.get(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode)) {
    remove_plainly();  // its own errors, or nothing there, or not a regular file
    return out;
  }

  auto unlink_because = [&](std::string reason) {
    out.kind = Outcome::Kind::kUnlinked;
    out.reason = std::move(reason);
    remove_plainly();
  };
  const std::string top = TopOf(options_.tops, path);
  absl::StatusOr<Vault>& vault = VaultAt(top);
  if (!vault.ok()) {
    unlink_because(std::string(vault.status().message()));
    return out;
  }
  Info info;
  info.path = CleanPath(path);
  info.row = row;
  info.reported = options_.reported;
  int err = 0;
  absl::StatusOr<std::string> id = vault->Put(parent.dir.get(), parent.name, info, options_.now, &err);
  if (id.ok()) {
    out.kind = Outcome::Kind::kQuarantined;
    out.id = *id;
  } else if (err == ENOENT || id.status().code() == absl::StatusCode::kFailedPrecondition) {
    remove_plainly();  // gone meanwhile, or something other than a regular file took its place
  } else if (err == EXDEV) {
    unlink_because(absl::StrCat("not on the file system of ", vault->path()));
  } else if (err == EROFS) {
    unlink_because("read-only file system");
  } else {
    unlink_because(std::string(id.status().message()));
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
