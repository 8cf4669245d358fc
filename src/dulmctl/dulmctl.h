// dulmctl, the administrator's program beside the agent (root only):
//
//   dulmctl [-home DIR] COMMAND [ARGS]
//
// One command a run, each with its own options (kCommands in dulmctl.cc lists them; each lives
// in a <name>_command unit). -home names the agent's home (its run/, logs/ and db/); the
// default is $DULM_HOME, else the package's home. Options follow dulm's own command line
// (platform/flags): one or two dashes, a value after "=" or as the next word, -h or -help for
// the usage text.
//
// Exit statuses: 0 done (and after -h or -help); 2 a command-line error; each command gives
// its own others (1 for "could not be done" and for not being root, unless the command says
// otherwise; doc/dulmctl.8 lists them).

#ifndef DULM_DULMCTL_DULMCTL_H_
#define DULM_DULMCTL_DULMCTL_H_

#include <string>
#include <vector>

#include "dulmctl/context.h"

namespace dulm::dulmctl {

// The package's home, where -home and $DULM_HOME are not given.
inline constexpr char kPackageHome[] = "/opt/dulm";

// Runs the program on `argv` (the invocation path first) with `ctx` (whose home -home
// replaces); gives the exit status.
int Run(const std::vector<std::string>& argv, const Context& ctx);

}  // namespace dulm::dulmctl

#endif  // DULM_DULMCTL_DULMCTL_H_
