// dulmctl quarantine: lists, restores and purges the files that the agent put in quarantine.
//
//   dulmctl quarantine list [--json] [--row NAME]
//   dulmctl quarantine restore [-to DIR] [--allow] ID...
//   dulmctl quarantine restore [-to DIR] [--allow] --row NAME
//   dulmctl quarantine purge [-older-than DAYS]
//
// It looks at the quarantine folders of every mounted local file system (quarantine/vault.h)
// and never opens the agent's scan store, so it may run while the agent does. Root only. Each
// restore, purged item and allow-list entry added gets a line in the audit trail of the agent's
// home (logs/actions.log, by=dulmctl): action=restored (id, to when not the original path),
// purged (id), allowed (id, list).
//
// Exit statuses: 0 done (and after -h); 1 not root, or something could not be done (an id not
// found, a restore refused); 2 a command-line error.

#ifndef DULM_DULMCTL_QUARANTINE_COMMAND_H_
#define DULM_DULMCTL_QUARANTINE_COMMAND_H_

#include <string>
#include <vector>

#include "dulmctl/context.h"

namespace dulm::dulmctl {

// The synopsis lines, after "dulmctl ".
inline constexpr char kQuarantineSynopsis[] =
    "quarantine list [--json] [--row NAME]\n"
    "quarantine restore [-to DIR] [--allow] ID...\n"
    "quarantine restore [-to DIR] [--allow] --row NAME\n"
    "quarantine purge [-older-than DAYS]\n";

// Runs `dulmctl quarantine` on the words after "quarantine".
int RunQuarantine(const std::vector<std::string>& args, const Context& ctx);

}  // namespace dulm::dulmctl

#endif  // DULM_DULMCTL_QUARANTINE_COMMAND_H_
