// dulmctl status: whether the agent runs and enforces the blacklist, for an administrator and
// for a monitoring check.
//
//   dulmctl status [--json]
//
// Running or not is the agent's instance lock (config/lock.h); what it does is in its status
// file, run/status.json (service/agent_status.h), which the agent rewrites after each check and
// on each change. Without --json, a summary: the process, why it does not enforce (if so), the
// last check, the blacklist, the token, the watch, the next check, the configuration and the
// quarantine. With --json, the status file's object with "running" first, and "enforcing" and
// "degraded" as of now (a token that has expired since the file was written counts). Root
// only.
//
// Exit statuses: 0 running and enforcing; 1 running but degraded (the token expired, missing,
// malformed or unreadable; no blacklist; the last check failed, its report not accepted; an
// error in the configuration file; no readable status file); 2 a command-line error; 3 not
// running; 4 cannot tell (not root, the lock file cannot be read).

#ifndef DULM_DULMCTL_STATUS_COMMAND_H_
#define DULM_DULMCTL_STATUS_COMMAND_H_

#include <string>
#include <vector>

#include "dulmctl/context.h"

namespace dulm::dulmctl {

// The synopsis line, after "dulmctl ".
inline constexpr char kStatusSynopsis[] = "status [--json]\n";

// Runs `dulmctl status` on the words after "status".
int RunStatus(const std::vector<std::string>& args, const Context& ctx);

}  // namespace dulm::dulmctl

#endif  // DULM_DULMCTL_STATUS_COMMAND_H_
