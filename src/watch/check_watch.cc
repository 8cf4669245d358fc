#include "watch/check_watch.h"

#include <atomic>
#include <mutex>
#include <string_view>

#include "app/lowercase.h"
#include "app/matcher.h"
#include "config/blacklist.h"
#include "config/config.h"

namespace dulm::watch {
namespace {

// The blacklist in use, prepared for the suffix test; rebuilt when a check replaces it.
// Used on the watcher's thread only.
class BlacklistFilter {
 public:
  bool MayMatch(std::string_view name, const std::function<std::string()>& dir_path) {
    std::shared_ptr<const config::BlackList> black = config::Get().Black.Get();
    if (black != black_) Prepare(std::move(black));
    if (matcher_ == nullptr) return false;
    low_.clear();
    app::AppendLower(name, &low_);
    if (matcher_->AnySuffix(low_)) return true;
    if (!path_patterns_) return false;
    // A pattern that holds "/" may end inside the directory's path.
    std::string dir = dir_path();
    if (dir.empty()) return false;
    low_.clear();
    app::AppendLower(dir, &low_);
    low_.push_back('/');
    app::AppendLower(name, &low_);
    return matcher_->AnySuffix(low_);
  }

 private:
  void Prepare(std::shared_ptr<const config::BlackList> black) {
    black_ = black;
    matcher_.reset();
    path_patterns_ = false;
    if (black_ == nullptr) return;
    for (const config::QdistRow& row : black_->QueryDiskIllegalSoftware.Rows) {
      config::ForEachPattern(row.IllegalSoftwareName, [&](std::string_view p) {
        if (p.find('/') != std::string_view::npos) path_patterns_ = true;
      });
    }
    matcher_ = std::make_unique<app::Matcher>(black_);
  }

  std::shared_ptr<const config::BlackList> black_;
  std::unique_ptr<app::Matcher> matcher_;
  bool path_patterns_ = false;
  std::string low_;
};

}  // namespace

struct CheckWatch::State {
  std::unique_ptr<CheckTrigger> trigger;
  std::unique_ptr<Watcher> watcher;  // stopped first: it arms the trigger
  BlacklistFilter filter;
  std::atomic<bool> armed_logged{false};

  ~State() { watcher.reset(); }
};

CheckWatch::CheckWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
CheckWatch::~CheckWatch() = default;

std::unique_ptr<CheckWatch> CheckWatch::Start(absl::Duration pacing, CheckTrigger::Hooks hooks,
                                              env::Env* env, const std::string& mount_info) {
  if (pacing <= absl::ZeroDuration()) return nullptr;
  auto unavailable = [](const absl::Status& st) {
    config::Log().Infof("file-system watch unavailable: %v", st);
    return nullptr;
  };
  auto state = std::make_unique<State>();
  State* s = state.get();
  // A check that runs reads the file systems as they are then: what armed before it started is
  // covered, so the next arming is worth a line again.
  auto try_start = std::move(hooks.try_start);
  hooks.try_start = [s, try_start] {
    if (!try_start()) return false;
    s->armed_logged = false;
    return true;
  };
  absl::StatusOr<std::unique_ptr<CheckTrigger>> trigger =
      CheckTrigger::Start(pacing, std::move(hooks));
  if (!trigger.ok()) return unavailable(trigger.status());
  s->trigger = std::move(*trigger);

  // Logged once until a check starts.
  auto arm = [s](const std::string& why) {
    if (!s->armed_logged.exchange(true)) config::Log().Infof("check armed by %s", why);
    s->trigger->Arm();
  };
  Watcher::Hooks watch_hooks;
  watch_hooks.entry = [s, arm](const NewEntry& e) {
    if (s->filter.MayMatch(e.name, e.dir_path)) arm(std::string(e.name));
  };
  watch_hooks.missed = arm;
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
