#include "watch/trigger.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "config/config.h"
#include "platform/sync/mutex.h"

namespace dulm::watch {

struct CheckTrigger::State {
  explicit State(absl::Duration pacing) : pace(pacing) {}

  // Constant after construction
  Hooks hooks;
  env::Env* env;
  std::thread thread;

  sync::Mutex mu;
  sync::CondVar cv{&mu};
  bool stop GUARDED_BY(mu) = false;
  bool armed GUARDED_BY(mu) = false;
  bool armed_full GUARDED_BY(mu) = false;  // some arming since the last start asked for full
  // Readings of env's monotonic clock: when the trigger was armed, and the end of the check
  // that ran last (at first: when the trigger started, beside the agent's first check).
  absl::Duration armed_at GUARDED_BY(mu);
  absl::Duration last_end GUARDED_BY(mu);
  int started GUARDED_BY(mu) = 0;
  oa::EventPace pace GUARDED_BY(mu);
  // While a check of the trigger's may run: the last outcome heard.
  bool awaiting GUARDED_BY(mu) = false;
  oa::CheckOutcome outcome GUARDED_BY(mu);

  // Waits `timeout`; false when stopped first.
  bool Wait(absl::Duration timeout) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    return !env->AwaitFor(
        cv,
        [this] {
          mu.AssertHeld();
          return stop;
        },
        timeout);
  }

  // The start's place within its spread, in [-1, 1], from the Env's draw.
  double Draw() {
    constexpr int kDraws = 2001;
    return std::clamp(env->Draw(kDraws), 0, kDraws - 1) / 1000.0 - 1;
  }

  // Waits while a check runs; false when stopped first.
  bool WaitWhileRunning() EXCLUSIVE_LOCKS_REQUIRED(mu) {
    while (!stop) {
      mu.Unlock();
      bool running = hooks.running();
      mu.Lock();
      if (!running) return true;
      if (!Wait(kPoll)) return false;
    }
    return false;
  }

  void Loop() {
    sync::MutexLock lock(&mu);
    for (;;) {
      while (!stop && !armed) cv.Wait();
      if (stop) return;
      const absl::Time start = pace.StartAt(absl::UnixEpoch() + armed_at + kGather,
                                            absl::UnixEpoch() + last_end, Draw());
      if (!Wait(start - (absl::UnixEpoch() + env->MonotonicNow()))) return;
      const app::CheckKind kind = armed_full ? app::CheckKind::kFull : app::CheckKind::kPlanned;
      // From before the check can start, since it may end before the hook returns; an end
      // heard before it starts is overwritten by its own.
      awaiting = true;
      outcome = oa::CheckOutcome{};
      mu.Unlock();
      bool ending = hooks.ending();
      bool accepted = !ending && hooks.try_start(kind);
      mu.Lock();
      if (!accepted) awaiting = false;
      if (ending) {
        armed = false;
        armed_full = false;
        continue;
      }
      if (accepted) {
        armed = false;  // what arms from here on is seen by this check or the next one
        if (kind == app::CheckKind::kFull) armed_full = false;
        ++started;
        pace.Started();
      }
      // Either this trigger's check or somebody else's runs now; the pace counts from its end.
      if (!WaitWhileRunning()) return;
      last_end = env->MonotonicNow();
      if (accepted) {
        awaiting = false;
        const absl::Duration before = pace.pace();
        pace.Ended(outcome);
        if (pace.pace() != before) {
          config::Log().Infof("event checks: pace %s", absl::FormatDuration(pace.pace()));
        }
      }
    }
  }
};

absl::StatusOr<std::unique_ptr<CheckTrigger>> CheckTrigger::Start(absl::Duration pacing,
                                                                  Hooks hooks, env::Env* env) {
  auto state = std::make_shared<State>(pacing);
  state->hooks = std::move(hooks);
  state->env = env;
  {
    sync::MutexLock lock(&state->mu);
    state->last_end = env->MonotonicNow();
  }
  try {
    state->thread = std::thread([s = state.get()] { s->Loop(); });
  } catch (const std::system_error& e) {
    return absl::ResourceExhaustedError(e.what());
  }
  return std::unique_ptr<CheckTrigger>(new CheckTrigger(std::move(state)));
}

CheckTrigger::CheckTrigger(std::shared_ptr<State> state) : state_(std::move(state)) {}

CheckTrigger::~CheckTrigger() {
  {
    sync::MutexLock lock(&state_->mu);
    state_->stop = true;
  }
  state_->cv.SignalAll();
  state_->thread.join();
}

void CheckTrigger::Arm(app::CheckKind kind, std::string_view path) {
  {
    sync::MutexLock lock(&state_->mu);
    const absl::Duration now = state_->env->MonotonicNow();
    state_->pace.Armed(absl::UnixEpoch() + now, path);
    if (!state_->armed) state_->armed_at = now;
    state_->armed = true;
    if (kind == app::CheckKind::kFull) state_->armed_full = true;
  }
  state_->cv.SignalAll();
}

void CheckTrigger::CheckEnded(const oa::CheckOutcome& outcome) {
  sync::MutexLock lock(&state_->mu);
  if (state_->awaiting) state_->outcome = outcome;
}

absl::Duration CheckTrigger::pace() const {
  sync::MutexLock lock(&state_->mu);
  return state_->pace.pace();
}

int CheckTrigger::started() const {
  sync::MutexLock lock(&state_->mu);
  return state_->started;
}

}  // namespace dulm::watch
