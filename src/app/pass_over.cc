#include "app/pass_over.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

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

bool PassOver::Holds(std::string_view path) const {
  for (const std::string& p : paths_) {
    if (utils::PathIsUnder(path, p)) return true;
  }
  return false;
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

// Which mounts of `mounts` are the ones that their mount points lead to: following a path from
// a mount at the top of the table (one whose parent is not in it) down through the mounts whose
// parent is the mount reached so far, and up each stack of mounts at one point, the later one
// of two at the same point of the same parent first. A mount that a later one covers, at its
// own point or at a directory above it (a tmpfs mounted on /srv over a mount at /srv/mq), is
// reached by nobody: what its path shows is the covering file system's.
std::vector<bool> Reached(const std::vector<mounts::Mount>& mounts) {
  std::map<uint64_t, size_t> by_id;
  for (size_t i = 0; i < mounts.size(); ++i) by_id[mounts[i].id] = i;
  // (parent, mount point) -> the last mount there.
  std::map<std::pair<uint64_t, std::string_view>, size_t> child;
  std::vector<size_t> tops;
  for (size_t i = 0; i < mounts.size(); ++i) {
    const mounts::Mount& m = mounts[i];
    if (m.parent_id == m.id || by_id.count(m.parent_id) == 0) {
      tops.push_back(i);
    } else {
      child[{m.parent_id, m.mount_point}] = i;
    }
  }
  // The top of the stack at `point` on `at`.
  auto climb = [&](size_t at, std::string_view point) {
    for (auto it = child.find({mounts[at].id, point}); it != child.end() && it->second != at;
         it = child.find({mounts[at].id, point})) {
      at = it->second;
    }
    return at;
  };
  std::vector<bool> reached(mounts.size(), false);
  for (size_t i = 0; i < mounts.size(); ++i) {
    const std::string_view point = mounts[i].mount_point;
    // The top mount that holds the point, the later of two with the same mount point.
    size_t at = SIZE_MAX;
    for (size_t t : tops) {
      if (utils::PathIsUnder(point, mounts[t].mount_point) &&
          (at == SIZE_MAX || mounts[t].mount_point.size() >= mounts[at].mount_point.size())) {
        at = t;
      }
    }
    if (at == SIZE_MAX) continue;
    std::string_view top = mounts[at].mount_point;
    at = climb(at, top);
    // Each further directory of the point, one component at a time.
    size_t end = top.size() == 1 ? 0 : top.size();
    while (end < point.size() && at != SIZE_MAX) {
      const size_t next = point.find('/', end + 1);
      end = next == std::string_view::npos ? point.size() : next;
      at = climb(at, point.substr(0, end));
    }
    reached[i] = at == i;
  }
  return reached;
}

bool IsQuarantineFolder(const std::string& path) {
  struct stat st;
  return ::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0700;
}

}  // namespace

PassOver PassOverOf(const mounts::MountTable& table, const std::string& fs_root,
                    bool any_quarantine_folder) {
  PassOver out;
  const std::vector<mounts::Mount>& mounts = table.entries();
  // Only a mount that its path leads to is passed over: a directory of the same path on the
  // file system that covers it is the user's own, and walked.
  const std::vector<bool> visible = Reached(mounts);
  for (size_t i = 0; i < mounts.size(); ++i) {
    const mounts::Mount& m = mounts[i];
    if (!visible[i]) continue;
    std::optional<std::string> path = WalkPath(m.mount_point, fs_root);
    if (!path) continue;
    if (mounts::Classify(m.fstype) != mounts::Kind::kLocal) {
      if (*path != "/") out.Add(*path);
      continue;
    }
    std::string top = m.mount_point == "/" ? "" : m.mount_point;
    if (any_quarantine_folder || IsQuarantineFolder(top + "/" + kQuarantineFolder)) {
      out.Add((*path == "/" ? "" : *path) + "/" + kQuarantineFolder);
    }
  }
  return out;
}

PassOver CheckPassOver(const absl::StatusOr<mounts::MountTable>& table,
                       const std::string& fs_root) {
  if (!table.ok()) {
    config::Log().Errorf("mount table: %v", table.status());
    return PassOver();
  }
  PassOver out = PassOverOf(*table, fs_root);
  std::vector<std::string> skipped;
  for (const std::string& path : out.paths()) {
    const size_t slash = path.rfind('/');
    if (path.compare(slash + 1, std::string::npos, kQuarantineFolder) != 0) skipped.push_back(path);
  }
  config::Log().Infof("mount points passed over: %v", skipped);
  return out;
}

}  // namespace dulm::app
