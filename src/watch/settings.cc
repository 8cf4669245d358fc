/*
 * Gives the watch its check interval from a build-time macro, refusing to compile without it.
 */
#include "watch/settings.h"

#ifndef DULM_EVENT_CHECK_SECONDS
#error "DULM_EVENT_CHECK_SECONDS must be defined by the build"
#endif

namespace dulm::watch {

absl::Duration EventCheckInterval() { return absl::Seconds(DULM_EVENT_CHECK_SECONDS); }

}  // namespace dulm::watch
