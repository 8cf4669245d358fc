#include "watch/check_watch.h"

#include <atomic>
#include <mutex>
#include <string_view>

#include "config/config.h"
#include "watch/name_filter.h"

namespace dulm::watch {
struct CheckWatch::State {
  std::unique_ptr<CheckTrigger> trigger;
  std::unique_ptr<Watcher> watcher;  // stopped first: it arms the trigger
  NameFilter filter;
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
