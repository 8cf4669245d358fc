// dulmctl check [--wait SECONDS]: asks the running agent for a check and waits for its end.
//
// It talks to the agent as the companion program does: its control API on 127.0.0.1, the port
// in run/dulm.sock. POST /start starts a check; while another check runs (the schedule's, the
// watch's, another caller's), it waits for that one to end and asks again. It waits for GET
// /status to leave 2 (checking), then reads the check's summary from run/status.json
// (service/agent_status.h) and prints it as one line:
//   check: findings=1 removed=0 quarantined=1 kept=0 failed=0 blacklist=120 (server)
// Root only.
//
// Exit statuses: 0 the check found nothing; 1 it found something; 2 no check result: the
// check failed (its report was not accepted, or its walk was cut short), it had no blacklist
// (neither from the server nor stored), it did not end within SECONDS (default 3600; it goes on
// in the agent), the agent does not run or does not answer, or the command line was wrong, or
// not root.

#ifndef DULM_DULMCTL_CHECK_COMMAND_H_
#define DULM_DULMCTL_CHECK_COMMAND_H_

#include <string>
#include <vector>

#include "dulmctl/context.h"

namespace dulm::dulmctl {

// The synopsis line, after "dulmctl ".
inline constexpr char kCheckSynopsis[] = "check [--wait SECONDS]\n";

// Runs `dulmctl check` on the words after "check".
int RunCheck(const std::vector<std::string>& args, const Context& ctx);

}  // namespace dulm::dulmctl

#endif  // DULM_DULMCTL_CHECK_COMMAND_H_
