// The single-instance guard: one agent per machine.
//
// The guard keeps two files of the run directory in view: the pid file, which it writes
// itself, and the port file, which the control server writes. Lock takes the guard at service
// start; from then on CheckStatus runs every 5 seconds on the process-wide scheduler and ends
// the process (status 1) as soon as either file shows that another agent runs or has taken
// over.

#ifndef DULM_CONFIG_LOCK_H_
#define DULM_CONFIG_LOCK_H_

namespace dulm::config {

// The schedule of the instance check.
inline constexpr char kCheckSpec[] = "@every 5s";

// Puts CheckStatus on Get().Cron every 5 seconds, runs it once on the calling task (which may
// end the process), then writes the own process id to the pid file (a failure is ignored).
// REQUIRES: Config has set the paths; Get().Cron is set.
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

}  // namespace dulm::config

#endif  // DULM_CONFIG_LOCK_H_
