#include "service/check_schedule.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "config/config.h"
#include "oa/pacing.h"
#include "platform/sync/mutex.h"

namespace dulm::service {

struct CheckSchedule::State {
  sched::Cron* cron;
  absl::Duration period;
  CheckSchedule::Check check;
  log::Logger* log;

  sync::Mutex mu;
  bool stopped GUARDED_BY(mu) = false;
  oa::RetryDelay retry GUARDED_BY(mu){absl::Hours(24)};
  std::mt19937_64 random GUARDED_BY(mu){std::random_device{}()};
  absl::Time next GUARDED_BY(mu) = absl::InfiniteFuture();  // of the planned check
  bool retrying GUARDED_BY(mu) = false;  // the planned check is a retry
  bool own GUARDED_BY(mu) = false;       // a check this schedule started runs
  absl::Status outcome GUARDED_BY(mu);   // of the schedule's own check, told by CheckEnded
  std::function<void(absl::Time)> planned GUARDED_BY(mu);
};

namespace {

using State = CheckSchedule::State;

std::string Show(absl::Time t, absl::TimeZone zone) {
  return absl::FormatTime("%Y-%m-%dT%H:%M:%S%Ez", t, zone);
}

// Plans the next check `delay` from now, as a one-shot entry: once it has run, the engine
// drops it, and the job plans the next one when its check has ended.
// REQUIRES: the schedule is not stopped.
void Plan(const std::shared_ptr<State>& state, absl::Duration delay, const std::string& line)
    EXCLUSIVE_LOCKS_REQUIRED(state->mu);

// The retry after a failed check: its delay, not before the server's Retry-After.
// REQUIRES: the schedule is not stopped.
void PlanRetry(const std::shared_ptr<State>& state, const absl::Status& outcome, bool always)
    EXCLUSIVE_LOCKS_REQUIRED(state->mu) {
  const absl::Time now = state->cron->env()->Now();
  const double draw = std::uniform_real_distribution<double>(-1, 1)(state->random);
  absl::Duration delay = state->retry.After(true, draw);
  delay = std::max(delay, config::Get().OaOpenAt.Get() - now);
  if (!always && now + delay >= state->next) return;  // the plan comes sooner
  state->cron->Remove(kScheduledCheck);
  state->retrying = true;
  Plan(state, delay,
       absl::StrCat("scheduled check: retry in ", absl::FormatDuration(absl::Seconds(absl::ToInt64Seconds(delay))),
                    " after ", outcome.message()));
}

// Plans the next check a period after a successful one, or after one refused as busy.
void PlanPeriod(const std::shared_ptr<State>& state, const char* line)
    EXCLUSIVE_LOCKS_REQUIRED(state->mu) {
  state->retrying = false;
  Plan(state, state->period, line);
}

void Plan(const std::shared_ptr<State>& state, absl::Duration delay, const std::string& line) {
  const int64_t seconds = std::max<int64_t>(1, absl::ToInt64Seconds(delay));
  std::weak_ptr<State> weak = state;
  state->cron->AddHandlerFunc(kScheduledCheck, absl::StrCat("@once ", seconds, "s"), [weak] {
    std::shared_ptr<State> s = weak.lock();
    if (s == nullptr) return;
    {
      sync::MutexLock lock(&s->mu);
      s->own = true;
      s->outcome = absl::OkStatus();
    }
    const bool started = s->check([weak] {
      std::shared_ptr<State> s = weak.lock();
      if (s == nullptr) return;
      sync::MutexLock lock(&s->mu);
      s->own = false;
      if (s->stopped) return;
      if (s->outcome.ok()) {
        (void)s->retry.After(false, 0);  // sets the retries back
        PlanPeriod(s, "scheduled check: done");
      } else {
        PlanRetry(s, s->outcome, true);
      }
    });
    if (!started) {
      sync::MutexLock lock(&s->mu);
      s->own = false;
      if (!s->stopped) PlanPeriod(s, "scheduled check: busy");
    }
  });
  // The engine counts from the start of the current second, as here.
  env::Env* env = state->cron->env();
  const absl::Time now = env->Now();
  const absl::Time next = absl::FromUnixSeconds(absl::ToUnixSeconds(now) + seconds);
  state->next = next;
  state->log->Infof("%s next=%s", line, Show(next, env->LocalZone()));
  if (state->planned) state->planned(next);
}

}  // namespace

absl::Duration RandomFirstDelay(absl::Duration period) {
  const int64_t most = std::max<int64_t>(1, absl::ToInt64Seconds(period));
  std::random_device seed;
  std::mt19937_64 gen(seed());
  return absl::Seconds(std::uniform_int_distribution<int64_t>(1, most)(gen));
}

CheckSchedule::CheckSchedule(sched::Cron& cron, absl::Duration period, Check check,
                             log::Logger& log)
    : state_(std::make_shared<State>()) {
  state_->cron = &cron;
  state_->period = period;
  {
    sync::MutexLock lock(&state_->mu);
    state_->retry = oa::RetryDelay(period);
  }
  state_->check = std::move(check);
  state_->log = &log;
}

CheckSchedule::~CheckSchedule() { Stop(); }

void CheckSchedule::Start(absl::Duration first) {
  sync::MutexLock lock(&state_->mu);
  if (state_->stopped) return;
  Plan(state_, first,
       absl::StrCat("scheduled check: every=", absl::FormatDuration(state_->period)));
}

void CheckSchedule::CheckEnded(const absl::Status& outcome) {
  sync::MutexLock lock(&state_->mu);
  if (state_->own) {
    state_->outcome = outcome;  // the check's own end plans the next
    return;
  }
  if (state_->stopped) return;
  if (!outcome.ok()) {
    PlanRetry(state_, outcome, false);
  } else if (state_->retrying) {
    (void)state_->retry.After(false, 0);
    state_->cron->Remove(kScheduledCheck);
    PlanPeriod(state_, "scheduled check: done");
  }
}

void CheckSchedule::OnPlanned(std::function<void(absl::Time next)> planned) {
  sync::MutexLock lock(&state_->mu);
  state_->planned = std::move(planned);
}

void CheckSchedule::Stop() {
  sync::MutexLock lock(&state_->mu);
  if (state_->stopped) return;
  state_->stopped = true;
  state_->cron->Remove(kScheduledCheck);
}

}  // namespace dulm::service
