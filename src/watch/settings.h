// The watch's pacing, fixed at build time (DULM_EVENT_CHECK_SECONDS).
//
// Defined in a one-file library of its own, so that an executable chooses it when it is
// linked: dulm_watch_settings carries the build's cache value; the test agent variants link
// dulm_watch_settings_off (no watch) or dulm_watch_settings_testenv (one second).

#ifndef DULM_WATCH_SETTINGS_H_
#define DULM_WATCH_SETTINGS_H_

#include "absl/time/time.h"

namespace dulm::watch {

// The least time between the end of a check and a check that the watch starts; zero turns the
// watch off.
absl::Duration EventCheckInterval();

}  // namespace dulm::watch

#endif  // DULM_WATCH_SETTINGS_H_
