#include "watch/check_watch.h"

#include <atomic>
#include <string>
#include <string_view>
#include <utility>

#include "app/pass_over.h"
#include "config/config.h"
#include "utils/path.h"
#include "watch/moved_in.h"
#include "watch/name_filter.h"

namespace dulm::watch {
namespace {

// Where a check looks for an entry.
enum class Where {
  kWalked,    // every check
  kFullOnly,  // a full check only: in a hidden directory or below /tmp
  kNowhere,   // no check: in a passed-over mount or a quarantine folder
};

// `path` as a path of the walk that starts at `root` ("" for the machine's own root): the part
// below it, "/" for the root itself; "" when it lies outside.
std::string InWalk(const std::string& path, const std::string& root) {
  if (root.empty() || path.empty()) return path;
  if (path == root) return "/";
  if (utils::PathIsUnder(path, root)) return path.substr(root.size());
  return "";
}

// The path of entry `e` as a check's removal names it (a path of the walk from `root`), so
// that the pace can tell a name that a check removed; "" when its directory is not known.
std::string PathOf(const NewEntry& e, const std::string& root) {
  std::string dir = InWalk(e.dir_path(), root);
  if (dir.empty()) return "";
  if (dir == "/") dir.clear();
  return dir + "/" + std::string(e.name);
}

}  // namespace

struct CheckWatch::State {
  // Constant after construction
  env::Env* env = nullptr;
  std::string fs_root;  // the walk's "/"
  std::unique_ptr<CheckTrigger> trigger;
  std::unique_ptr<Watcher> watcher;  // stopped first: it arms the trigger

  // Used on the watcher's thread only
  NameFilter filter;
  app::PassOver pass_over;  // from the mount table the watch marked from

  // The kind of the arming logged since the last check started: 0 none, 1 planned, 2 full.
  std::atomic<int> logged{0};

  ~State() { watcher.reset(); }

  Where Locate(const NewEntry& e) {
    const std::string dir = InWalk(e.dir_path(), fs_root);
    if (dir.empty()) return Where::kWalked;  // cannot tell: as before
    if (pass_over.Holds(dir)) return Where::kNowhere;
    // A directory of the path whose name begins with ".", or the entry itself as one.
    if (dir.find("/.") != std::string::npos || (e.is_dir && e.name.front() == '.')) {
      return Where::kFullOnly;
    }
    if (utils::PathIsUnder(dir, "/tmp")) return Where::kFullOnly;
    return Where::kWalked;
  }

  // A directory moved in: a match inside it arms a check where one looks.
  void MovedInDir(const NewEntry& e) {
    const app::Matcher* matcher = filter.Current();
    if (matcher == nullptr || matcher->rows() == 0) return;
    const std::string dir = InWalk(e.dir_path(), fs_root);
    if (dir.empty()) return;  // nothing to list
    const Where where = Locate(e);
    if (where == Where::kNowhere) return;
    const std::string path = (dir == "/" ? "" : dir) + "/" + std::string(e.name);
    const MovedIn found = ListMovedIn(path, *matcher, env);
    if (!found.matched) return;
    const bool full = where == Where::kFullOnly || found.hidden_only;
    Arm(full ? app::CheckKind::kFull : app::CheckKind::kPlanned, PathOf(e, fs_root),
        found.too_large ? std::string(e.name) + " (moved in, more than " +
                              std::to_string(kMovedInEntries) + " entries)"
                        : found.first.substr(path.size() - e.name.size()));
  }

  // Arms a check of `kind` for `path`; the line says `why` when no arming of that kind or a
  // fuller one has been logged since the last check started.
  void Arm(app::CheckKind kind, const std::string& path, const std::string& why) {
    const int level = kind == app::CheckKind::kFull ? 2 : 1;
    int before = logged.load();
    while (before < level && !logged.compare_exchange_weak(before, level)) {
    }
    if (before < level) {
      config::Log().Infof(kind == app::CheckKind::kFull ? "full check armed by %s"
                                                        : "check armed by %s",
                          why);
    }
    trigger->Arm(kind, path);
  }
};

CheckWatch::CheckWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
CheckWatch::~CheckWatch() = default;

void CheckWatch::CheckEnded(const oa::CheckOutcome& outcome) {
  state_->trigger->CheckEnded(outcome);
}

std::unique_ptr<CheckWatch> CheckWatch::Start(absl::Duration pacing, CheckTrigger::Hooks hooks,
                                              env::Env* env, const std::string& mount_info,
                                              Report report) {
  if (pacing <= absl::ZeroDuration()) return nullptr;
  auto unavailable = [&report](const absl::Status& st) {
    config::Log().Infof("file-system watch unavailable: %v", st);
    if (report) report(st);
    return nullptr;
  };
  auto state = std::make_unique<State>();
  State* s = state.get();
  s->env = env;
  s->fs_root = env->FsRoot();
  while (s->fs_root.size() > 1 && s->fs_root.back() == '/') s->fs_root.pop_back();
  // A check that runs reads the file systems as they are then: what armed before it started is
  // covered, so the next arming is worth a line again.
  auto try_start = std::move(hooks.try_start);
  hooks.try_start = [s, try_start](app::CheckKind kind) {
    if (!try_start(kind)) return false;
    s->logged = 0;
    return true;
  };
  absl::StatusOr<std::unique_ptr<CheckTrigger>> trigger =
      CheckTrigger::Start(pacing, std::move(hooks), env);
  if (!trigger.ok()) return unavailable(trigger.status());
  s->trigger = std::move(*trigger);

  Watcher::Hooks watch_hooks;
  watch_hooks.entry = [s](const NewEntry& e) {
    if (!s->filter.MayMatch(e.name, e.dir_path)) {
      if (e.moved_in && e.is_dir) s->MovedInDir(e);
      return;
    }
    const std::string name(e.name);
    switch (s->Locate(e)) {
      case Where::kWalked:
        return s->Arm(app::CheckKind::kPlanned, PathOf(e, s->fs_root), name);
      case Where::kFullOnly:
        return s->Arm(app::CheckKind::kFull, PathOf(e, s->fs_root), name);
      case Where::kNowhere:
        return;
    }
  };
  watch_hooks.missed = [s](const std::string& why) { s->Arm(app::CheckKind::kPlanned, "", why); };
  watch_hooks.table = [s](const mounts::MountTable& table) {
    s->pass_over = app::PassOverOf(table, s->fs_root, /*any_quarantine_folder=*/true);
  };
  if (report) {
    watch_hooks.watching = [report](const std::vector<std::string>& points) { report(points); };
  }
  Watcher::Options options;
  options.env = env;
  options.mountinfo = mount_info;
  absl::StatusOr<std::unique_ptr<Watcher>> watcher =
      Watcher::Start(std::move(watch_hooks), std::move(options));
  if (!watcher.ok()) return unavailable(watcher.status());
  s->watcher = std::move(*watcher);
  return std::unique_ptr<CheckWatch>(new CheckWatch(std::move(state)));
}

}  // namespace dulm::watch
