// How long quarantined files are kept, fixed at build time (DULM_QUARANTINE_DAYS).
//
// Defined in a one-file library of its own, so that an executable may choose the value when it
// is linked: dulm_quarantine_settings (the build's cache value) comes with the quarantine
// package; the test build's agent variants and tests link the object library
// dulm_quarantine_settings_testenv (30 days) or dulm_quarantine_settings_off (0), whose
// definition takes its place.

#ifndef DULM_QUARANTINE_SETTINGS_H_
#define DULM_QUARANTINE_SETTINGS_H_

namespace dulm::quarantine {

// Days a quarantined file is kept before a check deletes it; 0: no quarantine, every removal
// unlinks.
int KeepDays();

}  // namespace dulm::quarantine

#endif  // DULM_QUARANTINE_SETTINGS_H_
