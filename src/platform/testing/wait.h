// Bounded waits on a condition, for tests that must not sleep for correctness.

#ifndef DULM_PLATFORM_TESTING_WAIT_H_
#define DULM_PLATFORM_TESTING_WAIT_H_

#include <functional>

#include "absl/time/time.h"

namespace dulm::testing {

// Checks `cond` every `poll` until it holds; false when `bound` passed first.
bool WaitFor(const std::function<bool()>& cond, absl::Duration bound = absl::Seconds(10),
             absl::Duration poll = absl::Milliseconds(1));

}  // namespace dulm::testing

#endif  // DULM_PLATFORM_TESTING_WAIT_H_
