// dulm-quarantine: lists, restores and purges the files that the agent put in quarantine.
//
//   dulm-quarantine list
//   dulm-quarantine restore [-to DIR] ID...
//   dulm-quarantine purge [-older-than DAYS]
//
// It looks at the quarantine folders of every mounted local file system (quarantine/vault.h)
// and never opens the agent's scan store, so it may run while the agent does. Root only.
// Options follow dulm's own command line (platform/flags): one or two dashes, a value after
// "=" or as the next word, -h or -help for the usage text.
//
// Exit statuses: 0 done (and after -help or -h); 1 not root, or something could not be done
// (an id not found, a restore refused); 2 a command-line error.

#ifndef DULM_DULM_QUARANTINE_CLI_H_
#define DULM_DULM_QUARANTINE_CLI_H_

#include <string>
#include <vector>

namespace dulm::quarantine_cli {

// Runs the program on `argv` (the invocation path first), writing to standard output and
// error; gives the exit status.
int Run(const std::vector<std::string>& argv);

}  // namespace dulm::quarantine_cli

#endif  // DULM_DULM_QUARANTINE_CLI_H_
