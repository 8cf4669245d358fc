/*
 * Polls a condition against a real-time deadline, sleeping between checks.
 */
#include "platform/testing/wait.h"

#include "absl/time/clock.h"

namespace dulm::testing {

bool WaitFor(const std::function<bool()>& cond, absl::Duration bound, absl::Duration poll) {
  const absl::Time deadline = absl::Now() + bound;
  // Checked before the deadline, so a condition that already holds succeeds with a zero bound.
  while (!cond()) {
    if (absl::Now() > deadline) return false;
    absl::SleepFor(poll);
  }
  return true;
}

}  // namespace dulm::testing
