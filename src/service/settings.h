// How often the agent checks by itself, fixed at build time (DULM_CHECK_HOURS).
//
// Defined in a one-file library of its own, so that an executable chooses the value when it is
// linked: dulm_service_settings carries the build's cache value; the test build's agent links
// dulm_service_settings_testenv (no scheduled checks: it checks at start-up and when asked), and
// the agent variant that tests the schedule dulm_service_settings_checks (every 3 seconds).

#ifndef DULM_SERVICE_SETTINGS_H_
#define DULM_SERVICE_SETTINGS_H_

#include "absl/time/time.h"

namespace dulm::service {

// The period of the scheduled checks; zero: none.
absl::Duration CheckPeriod();

}  // namespace dulm::service

#endif  // DULM_SERVICE_SETTINGS_H_
