/*
 * Turns the build's DULM_QUARANTINE_DAYS into KeepDays's result; compiling stops without it.
 */
#include "quarantine/settings.h"

#ifndef DULM_QUARANTINE_DAYS
#error "DULM_QUARANTINE_DAYS must be defined by the build"
#endif

namespace dulm::quarantine {

int KeepDays() { return DULM_QUARANTINE_DAYS; }

}  // namespace dulm::quarantine
