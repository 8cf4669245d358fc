// Background relaunch: starts the program again as a detached child in a session of its own.
//
// The generation of a relaunched process travels in the environment variable XW_DAEMON_IDX;
// a process whose generation is at least the number of Background calls it has made does not
// relaunch again, so a child never relaunches itself.
//
// Thread-safe: the call counter is atomic; the rest has no state.

#ifndef DULM_DAEMON_DAEMON_H_
#define DULM_DAEMON_DAEMON_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"

namespace dulm::daemon {

// The name of the generation variable.
inline constexpr char kEnvName[] = "XW_DAEMON_IDX";

// A started child process.
struct Child {
  pid_t Pid = 0;
};

// Relaunches the program as a detached child and prints one line about the outcome on the
// standard-error line logger.
//   logFile:    receives the child's standard output and error (opened for appending,
//               created 0666); empty: the null device
//   parentEnds: end this process with status 0 right after a successful launch
//   args:       the child's argument list, executable path first; absent: this process's own
//   env:        the child's environment before the generation entry; absent: the current one
// Gives the child; std::nullopt when no relaunch was due (this process is itself a relaunched
// child); the start error otherwise.
absl::StatusOr<std::optional<Child>> Background(
    const std::string& logFile, bool parentEnds,
    const std::optional<std::vector<std::string>>& args = std::nullopt,
    const std::optional<std::vector<std::string>>& env = std::nullopt);

// Starts the child: executable args[0], argument list args, environment env (as given), in a
// new session, standard input on the null device, standard output and error on `logFile` or
// the null device; no other descriptor is passed on. Does not wait for the child.
absl::StatusOr<Child> startProc(const std::vector<std::string>& args,
                                const std::vector<std::string>& env, const std::string& logFile);

}  // namespace dulm::daemon

#endif  // DULM_DAEMON_DAEMON_H_
