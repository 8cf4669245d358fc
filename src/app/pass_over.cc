#include "app/pass_over.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "config/config.h"
#include "utils/path.h"

namespace dulm::app {

void PassOver::Add(std::string_view path) {
  if (path.empty() || path.front() != '/') return;
  const std::string clean = utils::CleanPath(path);
  if (clean == "/") return;
  if (std::find(paths_.begin(), paths_.end(), clean) != paths_.end()) return;
  paths_.push_back(clean);

  const size_t slash = clean.rfind('/');
  std::string parent = slash == 0 ? "/" : clean.substr(0, slash);
  std::string name = clean.substr(slash + 1);
  for (Dir& d : dirs_) {
    if (d.path == parent) {
      d.names.push_back(std::move(name));
      return;
    }
  }
  dirs_.push_back(Dir{std::move(parent), {std::move(name)}});
}

const std::vector<std::string>* PassOver::NamesIn(std::string_view dir) const {
  if (dir.empty()) dir = "/";
  for (const Dir& d : dirs_) {
    if (d.path.size() == dir.size() && d.path == dir) return &d.names;
  }
  return nullptr;
}

namespace {

// `mount_point` as a path of the walk: itself without a test root, else the part below
// `fs_root` ("/" for fs_root itself); nullopt when it lies outside.
std::optional<std::string> WalkPath(const std::string& mount_point, const std::string& fs_root) {
  if (fs_root.empty()) return mount_point;
  std::string_view root(fs_root);
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (mount_point == root) return std::string("/");
  if (mount_point.size() > root.size() && mount_point.compare(0, root.size(), root) == 0 &&
      mount_point[root.size()] == '/') {
    return mount_point.substr(root.size());
  }
  return std::nullopt;
}

bool IsQuarantineFolder(const std::string& path) {
  struct stat st;
  return ::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0700;
}

}  // namespace

PassOver CheckPassOver(const absl::StatusOr<mounts::MountTable>& table,
                       const std::string& fs_root) {
  PassOver out;
  if (!table.ok()) {
    config::Log().Errorf("mount table: %v", table.status());
    return out;
  }
  const std::vector<mounts::Mount>& mounts = table->entries();
  // A later mount at the same point covers the earlier ones: only the last one counts.
  std::vector<bool> visible(mounts.size());
  std::unordered_set<std::string_view> seen;
  for (size_t i = mounts.size(); i-- > 0;) {
    visible[i] = seen.insert(mounts[i].mount_point).second;
  }
  std::vector<std::string> skipped;
  for (size_t i = 0; i < mounts.size(); ++i) {
    const mounts::Mount& m = mounts[i];
    if (!visible[i]) continue;
    std::optional<std::string> path = WalkPath(m.mount_point, fs_root);
    if (!path) continue;
    if (mounts::Classify(m.fstype) != mounts::Kind::kLocal) {
      if (*path != "/") {
        out.Add(*path);
        skipped.push_back(*path);
      }
      continue;
    }
    std::string top = m.mount_point == "/" ? "" : m.mount_point;
    if (IsQuarantineFolder(top + "/" + kQuarantineFolder)) {
      out.Add((*path == "/" ? "" : *path) + "/" + kQuarantineFolder);
    }
  }
  config::Log().Infof("mount points passed over: %v", skipped);
  return out;
}

}  // namespace dulm::app
