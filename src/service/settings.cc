/*
 * Gives the check period from a build-time macro, without which compilation stops.
 */
#include "service/settings.h"

#ifndef DULM_CHECK_SECONDS
#error "DULM_CHECK_SECONDS must be defined by the build"
#endif

namespace dulm::service {

absl::Duration CheckPeriod() { return absl::Seconds(DULM_CHECK_SECONDS); }

}  // namespace dulm::service
