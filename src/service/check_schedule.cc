#include "service/check_schedule.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "platform/sync/mutex.h"

namespace dulm::service {

struct CheckSchedule::State {
  sched::Cron* cron;
  std::shared_ptr<sched::Clock> clock;
  absl::Duration period;
  CheckSchedule::Check check;
  log::Logger* log;

  sync::Mutex mu;
  bool stopped GUARDED_BY(mu) = false;
};

namespace {

using State = CheckSchedule::State;

std::string Show(absl::Time t) {
  return absl::FormatTime("%Y-%m-%dT%H:%M:%S%Ez", t, absl::LocalTimeZone());
}

// Plans the next check `delay` from now, as a one-shot entry: once it has run, the engine
// drops it, and the job plans the next one when its check has ended.
// REQUIRES: the schedule is not stopped.
void Plan(const std::shared_ptr<State>& state, absl::Duration delay, const std::string& line)
    EXCLUSIVE_LOCKS_REQUIRED(state->mu) {
  const int64_t seconds = std::max<int64_t>(1, absl::ToInt64Seconds(delay));
  std::weak_ptr<State> weak = state;
  state->cron->AddHandlerFunc(kScheduledCheck, absl::StrCat("@once ", seconds, "s"), [weak] {
    auto plan_next = [weak](const char* line) {
      std::shared_ptr<State> s = weak.lock();
      if (s == nullptr) return;
      sync::MutexLock lock(&s->mu);
      if (!s->stopped) Plan(s, s->period, line);
    };
    std::shared_ptr<State> s = weak.lock();
    if (s == nullptr) return;
    if (!s->check([plan_next] { plan_next("scheduled check: done"); })) {
      plan_next("scheduled check: busy");
    }
  });
  // The engine counts from the start of the current second, as here.
  const absl::Time now = state->clock->Now();
  const absl::Time next = absl::FromUnixSeconds(absl::ToUnixSeconds(now) + seconds);
  state->log->Infof("%s next=%s", line, Show(next));
}

}  // namespace

absl::Duration RandomFirstDelay(absl::Duration period) {
  const int64_t most = std::max<int64_t>(1, absl::ToInt64Seconds(period));
  std::random_device seed;
  std::mt19937_64 gen(seed());
  return absl::Seconds(std::uniform_int_distribution<int64_t>(1, most)(gen));
}

CheckSchedule::CheckSchedule(sched::Cron& cron, std::shared_ptr<sched::Clock> clock,
                             absl::Duration period, Check check,
                             log::Logger& log)
    : state_(std::make_shared<State>()) {
  state_->cron = &cron;
  state_->clock = std::move(clock);
  state_->period = period;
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

void CheckSchedule::Stop() {
  sync::MutexLock lock(&state_->mu);
  if (state_->stopped) return;
  state_->stopped = true;
  state_->cron->Remove(kScheduledCheck);
}

}  // namespace dulm::service
