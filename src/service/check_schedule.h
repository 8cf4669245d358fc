// The scheduled check: the agent checks by itself every period, on the process's scheduler,
// the first time at a random moment within the first period after start-up (so that a fleet
// does not report at the same minute), then one period after the previous check ended.

#ifndef DULM_SERVICE_CHECK_SCHEDULE_H_
#define DULM_SERVICE_CHECK_SCHEDULE_H_

#include <functional>
#include <memory>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "platform/log/logger.h"
#include "sched/cron.h"

namespace dulm::service {

// The name of the scheduler entry that starts the next scheduled check.
inline constexpr char kScheduledCheck[] = "scheduled check";

// A random whole number of seconds from 1 to `period` (at least 1 s): the first delay.
absl::Duration RandomFirstDelay(absl::Duration period);

// Keeps `check` scheduled on `cron` until Stop. `check` starts a check and gives true, then
// calls the function it is handed once that check has ended (on any thread, or before it
// returns); or it gives false when it could not start one (a check was running), and the next
// then comes a period later, as after a check that ran.
// Every check's outcome, the schedule's own and the others (the first at start, /start, the
// watch's), is told to CheckEnded before its end is: after one that failed (OA server away,
// report refused) the next scheduled check is a retry (oa::RetryDelay: 1 minute doubling up to
// 20, +-20 %), brought forward when it is sooner than the plan, and never before the server's
// Retry-After (config::Get().OaOpenAt); a check that succeeds after retries puts the next a
// period after it. Each time the next check is planned, one info line through `log`:
//   "scheduled check: every=<period> next=<time>"                   at Start
//   "scheduled check: done next=<time>", "scheduled check: busy next=<time>"   after each
//   "scheduled check: retry in <delay> after <error> next=<time>"   after a failed check
// <time> is in the local zone of cron's Env, RFC 3339 to the second, and planned on that Env's
// clock. Thread-safe.
class CheckSchedule {
 public:
  // REQUIRES: period at least one second; cron and log outlive every check that Start plans.
  using Check = std::function<bool(std::function<void()> ended)>;
  CheckSchedule(sched::Cron& cron, absl::Duration period, Check check, log::Logger& log);
  // Stops.
  ~CheckSchedule();
  CheckSchedule(const CheckSchedule&) = delete;
  CheckSchedule& operator=(const CheckSchedule&) = delete;

  // Plans the first check `first` from now (at least 1 s).
  void Start(absl::Duration first);
  // No check starts after Stop has returned; one that is running goes on to its end.
  void Stop();
  // A check has ended with `outcome` (OK when the OA server accepted its report).
  void CheckEnded(const absl::Status& outcome);
  // Each time the next check is planned, `planned` is told its time, under the schedule's
  // lock: it must not call the schedule. Replaces the one before; empty: none.
  void OnPlanned(std::function<void(absl::Time next)> planned);

  // What the schedule shares with the scheduler's jobs; defined in the .cc file.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace dulm::service

#endif  // DULM_SERVICE_CHECK_SCHEDULE_H_
