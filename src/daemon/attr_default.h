// The defaults a relaunch falls back to: this process's command line and environment, and the
// generation it was started with.

#ifndef DULM_DAEMON_ATTR_DEFAULT_H_
#define DULM_DAEMON_ATTR_DEFAULT_H_

#include <string>
#include <vector>

namespace dulm::daemon {

// This process's command line, from /proc/self/cmdline; empty when it cannot be read.
std::vector<std::string> OwnArgs();

// This process's environment entries, in order.
std::vector<std::string> OwnEnv();

// The generation of this process: XW_DAEMON_IDX as a decimal integer; 0 when it is absent,
// empty or not a number.
int ReadGeneration();

// `env` with the entry name=value placed last. Earlier entries of the same name are dropped,
// as are earlier duplicates of any other name (the last of them stays), so the child sees
// exactly one value per name.
std::vector<std::string> WithEntry(const std::vector<std::string>& env, const std::string& name,
                                   const std::string& value);

}  // namespace dulm::daemon

#endif  // DULM_DAEMON_ATTR_DEFAULT_H_
