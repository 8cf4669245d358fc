// A scheduler clock for tests that moves only when told to. Test-only.
#ifndef DULM_SCHED_FAKE_CLOCK_H_
#define DULM_SCHED_FAKE_CLOCK_H_

#include <atomic>
#include <cstdint>
#include <functional>

#include "absl/time/time.h"
#include "platform/sync/mutex.h"
#include "sched/clock.h"

namespace dulm::sched {

// A clock that moves only when told to. Waits poll it every millisecond of real time.
class FakeClock : public Clock {
 public:
  explicit FakeClock(absl::Time t) : ns_(absl::ToUnixNanos(t)) {}
  absl::Time Now() override { return absl::FromUnixNanos(ns_.load()); }
  void Set(absl::Time t) { ns_.store(absl::ToUnixNanos(t)); }
  bool AwaitUntil(sync::CondVar& cv, const std::function<bool()>& cond,
                  absl::Time deadline) override {
    lastDeadline_.store(absl::ToUnixNanos(deadline));
    while (!cond()) {
      if (Now() >= deadline) return false;
      (void)cv.WaitUntil(absl::Now() + absl::Milliseconds(1));
    }
    return true;
  }
  absl::Time LastDeadline() const { return absl::FromUnixNanos(lastDeadline_.load()); }

 private:
  std::atomic<int64_t> ns_;
  std::atomic<int64_t> lastDeadline_{0};
};

}  // namespace dulm::sched

#endif  // DULM_SCHED_FAKE_CLOCK_H_
