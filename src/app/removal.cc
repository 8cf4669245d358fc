#include "app/removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "config/config.h"
#include "utils/oserror.h"
#include "utils/path.h"
#include "utils/scoped_fd.h"

namespace dulm::app {
namespace {

using utils::CleanPath;

// `path` relative to the root descriptor.
const char* Relative(const std::string& path) {
  size_t i = 0;
  while (i < path.size() && path[i] == '/') ++i;
  return i == path.size() ? "." : path.c_str() + i;
}

std::string_view Basename(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

struct Candidate {
  const std::string* row;
  const std::string* path;
  std::string clean;
  bool exists = false;
  int lookup = 0;  // the errno of looking it up, when it does not exist
  struct stat st {};
  std::string protect;  // the reason, when protected
  const std::string* allowed = nullptr;  // the allow list's entry that covers it
};

using Kind = quarantine::Outcome::Kind;

// The errno of looking `path` up as the removal reaches it (quarantine::FindTarget), with *st.
int LookUp(int root_fd, const std::string& path, env::Env* env, struct stat* st) {
  quarantine::Target target;
  const int err = quarantine::FindTarget(root_fd, path, env, &target);
  if (err == 0) *st = target.st;
  return err;
}

bool Absent(int err) { return err == ENOENT || err == ENOTDIR; }

std::string TypeProtection(const struct stat& st) {
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "device node";
  if (S_ISSOCK(st.st_mode)) return "socket";
  if (S_ISFIFO(st.st_mode)) return "FIFO";
  return "";
}

// Marks the unprotected existing candidates that a package owns, from the file lists in
// `info_dir` (beneath `root_fd`): by path, or by identity for a listed path of the same name
// (the same file reached through a linked directory, such as /bin for /usr/bin).
void ProtectPackageFiles(int root_fd, const std::string& info_dir,
                         std::vector<Candidate>& candidates) {
  std::unordered_multimap<std::string_view, Candidate*> by_name;
  for (Candidate& c : candidates) {
    if (!c.exists || !c.protect.empty()) continue;
    by_name.emplace(Basename(c.clean), &c);
  }
  if (by_name.empty()) return;
  utils::ScopedFd dir_fd(
      ::openat(root_fd, Relative(info_dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return;  // no dpkg on this system
  const int list_fd = ::dup(dir_fd.get());
  DIR* dir = list_fd < 0 ? nullptr : ::fdopendir(list_fd);
  if (dir == nullptr) {
    if (list_fd >= 0) ::close(list_fd);
    return;
  }
  std::string text;
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view name(e->d_name);
    if (name.size() <= 5 || name.substr(name.size() - 5) != ".list") continue;
    utils::ScopedFd fd(::openat(dir_fd.get(), e->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) continue;
    text.clear();
    char buf[65536];
    ssize_t r;
    while ((r = ::read(fd.get(), buf, sizeof buf)) > 0 || (r < 0 && errno == EINTR)) {
      if (r > 0) text.append(buf, static_cast<size_t>(r));
    }
    const std::string package(name.substr(0, name.size() - 5));
    std::string_view rest(text);
    while (!rest.empty()) {
      size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      auto range = by_name.equal_range(Basename(line));
      if (range.first == range.second) continue;
      std::string listed = CleanPath(line);
      struct stat st;
      bool stat_done = false, stat_ok = false;
      for (auto it = range.first; it != range.second; ++it) {
        Candidate* c = it->second;
        if (!c->protect.empty()) continue;
        if (c->clean != listed) {
          if (!stat_done) {
            stat_done = true;
            stat_ok = ::fstatat(root_fd, Relative(listed), &st, AT_SYMLINK_NOFOLLOW) == 0;
          }
          if (!stat_ok || !SameFile(st, c->st)) continue;
        }
        c->protect = "package " + package;
      }
    }
  }
  ::closedir(dir);
}

// True when `clean` lies strictly below one of `places`.
bool Below(const std::string& clean, const std::vector<std::string>& places) {
  for (const std::string& place : places) {
    const std::string top = CleanPath(place);
    if (clean != top && utils::PathIsUnder(clean, top)) return true;
  }
  return false;
}

}  // namespace

RemovalCounts RemoveFindings(const Findings& findings, const RemovalOptions& options) {
  log::Logger& log = config::Log();
  RemovalCounts counts;
  env::Env* const env = options.env;
  const std::string root = env->FsRoot().empty() ? "/" : env->FsRoot();
  utils::ScopedFd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));

  const std::string home = CleanPath(options.home);
  struct stat exe {};
  const bool have_exe = ::stat("/proc/self/exe", &exe) == 0;

  // The audit trail's lines; its first failure is said once.
  bool audit_failed = false;
  auto audit = [&](const dulm::log::ActionLog::Entry& entry) {
    if (options.actions == nullptr) return;
    absl::Status s = options.actions->Record(entry);
    if (!s.ok() && !audit_failed) {
      audit_failed = true;
      log.Errorf("actions log: %v", s);
    }
  };

  std::vector<Candidate> candidates;
  std::unordered_set<std::string_view> seen;
  for (const auto& [row, paths] : findings) {
    for (const std::string& path : paths) {
      Candidate c;
      c.row = &row;
      c.path = &path;
      c.clean = CleanPath(path);
      c.lookup = LookUp(root_fd.get(), path, env, &c.st);
      c.exists = c.lookup == 0;
      if (c.exists) {
        c.protect = TypeProtection(c.st);
        if (c.protect.empty() && !home.empty() && utils::PathIsUnder(c.clean, home)) {
          c.protect = "the agent's home";
        }
        if (c.protect.empty() && have_exe && SameFile(c.st, exe)) {
          c.protect = "the agent's executable";
        }
        if (c.protect.empty() && !Below(c.clean, options.remove_under)) {
          c.protect = "system location";
        }
        if (c.protect.empty() && options.allow != nullptr) {
          c.allowed = options.allow->Covering(c.clean);
        }
      }
      candidates.push_back(std::move(c));
    }
  }
  bool any = false;
  for (const Candidate& c : candidates) {
    any = any || (c.exists && c.protect.empty() && c.allowed == nullptr);
  }
  if (any) {
    ProtectPackageFiles(root_fd.get(), options.dpkg_info, candidates);
    counts.read_dpkg = true;
  }
  // The limit applies per owner of the matched path, so that one user's paths cannot hold back
  // the removal of anybody else's; the ceiling counts what the owners' limits leave.
  std::map<uid_t, uint64_t> per_owner;
  uint64_t to_remove = 0;
  for (Candidate& c : candidates) {
    if (c.exists && c.protect.empty() && c.allowed == nullptr && seen.insert(c.clean).second) {
      ++per_owner[c.st.st_uid];
      ++to_remove;
    }
  }
  std::set<uid_t> over_owners;
  bool over = false;
  if (options.limit == 0) {
    over = to_remove > 0;
    if (over) {
      log.Errorf("removal limit: %d paths to remove, more than 0; nothing removed", to_remove);
    }
  } else {
    uint64_t within = 0;
    for (const auto& [uid, n] : per_owner) {
      if (n <= options.limit) {
        within += n;
        continue;
      }
      over_owners.insert(uid);
      log.Errorf("removal limit: uid %d has %d paths to remove, more than %d; none of them removed",
                 uid, n, options.limit);
    }
    const uint64_t ceiling = options.limit * kCeilingTimes;
    over = within > ceiling;
    if (over) {
      log.Errorf("removal limit: %d paths to remove, more than %d; nothing removed", within,
                 ceiling);
    }
  }

  for (Candidate& c : candidates) {
    const std::string& path = *c.path;
    if (!c.protect.empty()) {
      log.Infof("kept, protected (%s): %s", c.protect, path);
      ++counts.kept;
      continue;
    }
    const int64_t owner = c.exists ? static_cast<int64_t>(c.st.st_uid) : -1;
    if (c.allowed != nullptr) {
      log.Infof("kept, allowed: %s", path);
      audit({"kept", path, *c.row, owner, {{"reason", "allowed"}, {"entry", *c.allowed}}});
      ++counts.kept;
      continue;
    }
    if (over || (c.exists && over_owners.contains(c.st.st_uid))) {
      ++counts.kept;
      continue;
    }
    if (options.report_only && c.exists) {
      log.Infof("kept, report-only: %s", path);
      audit({"kept", path, *c.row, owner, {{"reason", "report-only"}}});
      ++counts.kept;
      continue;
    }
    // What is there now, resolved once more and for the last time: everything done to the
    // path is done to that entry, and only when it is the one that was checked (an earlier row
    // may have removed it, or a user replaced it meanwhile).
    quarantine::Outcome o;
    quarantine::Target target;
    const int found =
        c.exists ? quarantine::FindTarget(root_fd.get(), path, env, &target) : c.lookup;
    if (Absent(found)) {
      o.kind = Kind::kVanished;
    } else if (found != 0) {
      o.kind = Kind::kFailed;
      o.reason = utils::ErrnoText(found);
    } else if (!quarantine::SameEntry(target.st, c.st)) {
      o.kind = Kind::kReplaced;
    } else if (options.quarantine != nullptr) {
      o = options.quarantine->Remove(target, *c.row);
    } else {
      o = quarantine::RemoveTarget(target);
    }
    std::string outcome;
    dulm::log::ActionLog::Entry action{"", path, *c.row, owner, {}};
    switch (o.kind) {
      case Kind::kRemoved:
        outcome = "removed: " + path;
        action.action = "removed";
        ++counts.removed;
        break;
      case Kind::kQuarantined:
        outcome = "quarantined " + o.id + (o.reason.empty() ? "" : " (" + o.reason + ")") + ": " +
                  path;
        action.action = "quarantined";
        action.more = {{"id", o.id}};
        if (!o.reason.empty()) action.more.emplace_back("reason", o.reason);
        ++counts.quarantined;
        break;
      case Kind::kUnlinked:
        outcome = "removed, not quarantined (" + o.reason + "): " + path;
        action.action = "removed";
        action.more = {{"reason", "not quarantined (" + o.reason + ")"}};
        ++counts.removed;
        break;
      case Kind::kVanished:
        outcome = "kept, vanished: " + path;
        action = {"kept", path, *c.row, owner, {{"reason", "vanished"}}};
        ++counts.kept;
        break;
      case Kind::kNotEmpty:
        outcome = "kept, not empty: " + path;
        action = {"kept", path, *c.row, owner, {{"reason", "not-empty"}}};
        ++counts.kept;
        break;
      case Kind::kReplaced:
        outcome = "kept, replaced: " + path;
        action = {"kept", path, *c.row, owner, {{"reason", "replaced"}}};
        ++counts.kept;
        break;
      case Kind::kFailed:
        outcome = "kept, failed (" + o.reason + "): " + path;
        action = {"failed", path, *c.row, owner, {{"reason", o.reason}}};
        ++counts.failed;
        break;
    }
    audit(action);
    if (o.kind == Kind::kRemoved || o.kind == Kind::kQuarantined || o.kind == Kind::kUnlinked) {
      counts.gone.push_back(path);
    }
    log.Info(*c.row, path);
    log.Info(outcome);
  }
  return counts;
}

}  // namespace dulm::app
