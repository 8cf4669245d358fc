// How long quarantined files are kept, fixed at build time (DULM_QUARANTINE_DAYS).
//
// Defined in a one-file library of its own, so that an executable chooses the value when it is
// linked: dulm_quarantine_settings carries the build's cache value; the test build's agent
// variants link dulm_quarantine_settings_testenv (30 days) or dulm_quarantine_settings_off (0).

#ifndef DULM_QUARANTINE_SETTINGS_H_
#define DULM_QUARANTINE_SETTINGS_H_

namespace dulm::quarantine {

// Days a quarantined file is kept before a check deletes it; 0: no quarantine, every removal
// unlinks.
int KeepDays();

}  // namespace dulm::quarantine

#endif  // DULM_QUARANTINE_SETTINGS_H_
