#include "sched/clock.h"

#include "absl/time/clock.h"

namespace dulm::sched {
namespace {

class SystemClock : public Clock {
 public:
  absl::Time Now() override { return absl::Now(); }

  bool AwaitUntil(sync::CondVar& cv, const std::function<bool()>& cond,
                  absl::Time deadline) override {
    // A timed wait may return a little early; only a reading at the deadline ends it.
    while (!cond()) {
      if (absl::Now() >= deadline) return false;
      (void)cv.WaitUntil(deadline);  // the loop reads the clock itself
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
