#include "sched/clock.h"

namespace dulm::sched {
namespace {

class SystemClock : public Clock {
 public:
  absl::Time Now() override { return absl::Now(); }

  bool AwaitUntil(absl::Mutex& mu, const absl::Condition& cond, absl::Time deadline) override {
    // A timed wait may return a little early; only a reading at the deadline ends it.
    while (!cond.Eval()) {
      if (absl::Now() >= deadline) return false;
      mu.AwaitWithDeadline(cond, deadline);
    }
    return true;
  }
};

}  // namespace

std::shared_ptr<Clock> RealClock() {
  static const auto* clock = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *clock;
}

}  // namespace dulm::sched
