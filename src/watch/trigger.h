// Turns "something that may be forbidden just appeared" into checks, at a measured pace.
//
// Arm may be called any number of times from any thread. An armed trigger starts one check as
// soon as both hold: a short gathering time has passed since it was armed (so a burst of new
// names gives one check) and a random part of a window after it (20 % of the pace, at most
// 30 s: a fleet armed at the same instant does not ask the server at once), and the pace,
// within +-20 %, has passed since the previous check ended (oa::EventPace::StartAt; the Env's
// Draw places each start). The pace
// starts at the configured one and doubles, up to 1 hour, after a check of the trigger's that
// failed or that a name re-created after the check before removed it had armed (oa::EventPace);
// "event checks: pace <d>" is logged when it changes. The check is started by the `try_start`
// hook, which refuses when a check is running already; the trigger then waits for that check
// to end and starts one more after it.
// Arming while its own check runs also gives one more check after it. A check armed as full
// since the last check started is started full.
//
// The trigger has a thread of its own, which waits on a condition while nothing is armed and
// looks at `running` every kPoll while a check it waits for runs. Its times are measured and
// waited on the monotonic clock of the Env it is given.

#ifndef DULM_WATCH_TRIGGER_H_
#define DULM_WATCH_TRIGGER_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "app/check_kind.h"
#include "oa/pacing.h"
#include "platform/env/env.h"

namespace dulm::watch {

class CheckTrigger {
 public:
  struct Hooks {
    // Starts a check of that kind and returns true, or returns false when one runs already
    // (or the agent is ending). Called on the trigger's thread.
    std::function<bool(app::CheckKind kind)> try_start;
    // True while a check runs.
    std::function<bool()> running;
    // True when the agent is ending: an armed check is then dropped.
    std::function<bool()> ending;
  };

  static constexpr absl::Duration kGather = absl::Milliseconds(20);
  static constexpr absl::Duration kPoll = absl::Milliseconds(50);

  // Starts the trigger's thread; fails with the system's text when it cannot be created.
  // `env` (not owned, never null) must outlive the trigger.
  // `pacing` is the pace's base (zero: none).
  static absl::StatusOr<std::unique_ptr<CheckTrigger>> Start(
      absl::Duration pacing, Hooks hooks, env::Env* env = env::Env::Default());
  // Stops the thread; an armed check that has not started is dropped.
  ~CheckTrigger();

  // Arms a check for `path`, the name that may match ("" when none is known).
  void Arm(app::CheckKind kind = app::CheckKind::kPlanned, std::string_view path = "");

  // Every check's outcome, as it ends (on its own thread, before `running` turns false): the
  // last one heard while a check of the trigger's runs is taken as that check's.
  void CheckEnded(const oa::CheckOutcome& outcome);

  // The least time from the end of a check to the next that the trigger starts, before its
  // spread.
  absl::Duration pace() const;

  // How many checks this trigger started.
  int started() const;

 private:
  struct State;
  explicit CheckTrigger(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace dulm::watch

#endif  // DULM_WATCH_TRIGGER_H_
