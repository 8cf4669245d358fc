// dulmctl config check [FILE]: validates a configuration file with the agent's own reading of
// it (config::ReadRootFile, config::SettingsErrors), as `sshd -t` does, so that a deployment can
// test a file before the agent reads it. Without FILE it checks the configuration file the agent
// reads and the allow list beside it; an absent one is valid (the build's defaults, an empty
// list), a FILE named that is absent is not.
//
// Prints nothing when valid. Otherwise each error on standard error, one a line, as the agent
// would say it: "FILE:LINE: ..." for a line, "FILE: ..." for the file itself (its owner, its
// mode, ...).
//
// Exit statuses: 0 valid (and after -h); 1 not valid, or not root; 2 a command-line error.

#ifndef DULM_DULMCTL_CONFIG_COMMAND_H_
#define DULM_DULMCTL_CONFIG_COMMAND_H_

#include <string>
#include <vector>

#include "dulmctl/context.h"

namespace dulm::dulmctl {

// The synopsis lines, after "dulmctl ".
inline constexpr char kConfigSynopsis[] = "config check [FILE]\n";

// Runs `dulmctl config` on the words after "config".
int RunConfig(const std::vector<std::string>& args, const Context& ctx);

}  // namespace dulm::dulmctl

#endif  // DULM_DULMCTL_CONFIG_COMMAND_H_
