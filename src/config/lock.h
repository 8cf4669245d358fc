// The single-instance guard: one agent per machine.
//
// At service start Lock takes an exclusive lock (flock) on the lock file of the run directory,
// held for the life of the process: the agent that holds it is the only one of its home, and a
// start that finds it held is the second and ends. The guard also keeps two files of the run
// directory in view: the pid file, which it writes itself, and the port file, which the
// control server writes. From the start on, CheckStatus runs every 5 seconds on the
// process-wide scheduler and ends the process (status 1) as soon as either file shows that
// another agent runs or has taken over.
//
// Run files: "dulm.lock" (empty; only its lock counts), "dulm.pid", "dulm.sock".

#ifndef DULM_CONFIG_LOCK_H_
#define DULM_CONFIG_LOCK_H_

#include <string>

#include "absl/status/statusor.h"

namespace dulm::config {

// The schedule of the instance check.
inline constexpr char kCheckSpec[] = "@every 5s";

// Takes the lock on RunDir + "dulm.lock" (created when absent; its descriptor is close-on-exec
// and stays open until the process ends). When another process holds it, logs "Exit:" and the
// own id and ends the process with status 1. Otherwise puts CheckStatus on Get().Cron every 5
// seconds and writes the own process id to the pid file (a failure is ignored), whatever the
// pid file held. When the lock file cannot be opened or locked at all, logs
// "dulm lock: <error>" and lets the files decide, as CheckStatus does, before writing the pid.
// Call once per process. REQUIRES: Config has set the paths; Get().Cron is set.
void Lock();

// Returns normally, or ends the process with status 1 when
//   - Port is set and the port file's text does not contain it ("Exit: file: %+v, port: %d");
//   - the pid file does not hold a 32-bit decimal number ("pid_old: %v, err: %v" with its raw
//     bytes);
//   - the pid file names a running process other than this one ("Exit:" and the own id).
// A file that exists but cannot be read (no descriptor left, for one) tells nothing: the check
// returns (a trace line "dulm instance check: <error>") and looks again at its next run.
// Thread-safe; runs on scheduler tasks beside everything else.
void CheckStatus();

// Whether an agent holds the instance lock of the run directory `run_dir` (ending in "/"),
// for dulmctl: true when one does, false when none does or there is no lock file. The probe
// holds a shared lock for an instant; an agent that starts in that instant tries again for a
// moment before it takes the lock as another agent's. Errors: the lock file cannot be opened
// or locked ("open <path>: permission denied").
absl::StatusOr<bool> InstanceRunning(const std::string& run_dir);

}  // namespace dulm::config

#endif  // DULM_CONFIG_LOCK_H_
