#include "sched/clock.h"

#include "absl/time/clock.h"

namespace dulm::sched {
namespace {

class SystemClock : public Clock {
 public:
  absl::Time Now() override { return absl::Now(); }

  bool AwaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  const std::function<bool()>& cond, absl::Time deadline) override {
    // A timed wait may return a little early; only a reading at the deadline ends it.
    while (!cond()) {
      if (absl::Now() >= deadline) return false;
      cv.wait_until(lock, absl::ToChronoTime(deadline));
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
