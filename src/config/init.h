// Package start-up of the runtime context, the default home directory and the set-up of the
// paths, the log file and the token.
//
// Home layout (every path a plain concatenation; a home ending in "/" doubles the separator):
//   <home>/logs/dulm.log   the log file, capped at each start, appended to
//   <home>/logs//au        the token file: the bearer token on its first line
//   <home>/run/dulm.lock   the instance lock (flock), held by the agent for its life
//   <home>/run/dulm.pid    the pid file
//   <home>/run/dulm.sock   the port file
//   <home>/db/info.db      the scan store
// The directories logs/ and run/ are never created by the agent: they must exist.

#ifndef DULM_CONFIG_INIT_H_
#define DULM_CONFIG_INIT_H_

#include <functional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "platform/env/env.h"

namespace dulm::config {

// The process's own set-up, the first statement of main, before anything opens a file:
//   - each of descriptors 0, 1 and 2 that is closed is opened on /dev/null, so that a file
//     opened later (the log file, a socket) cannot take the place of a standard stream;
//   - SIGPIPE is ignored: a write to a pipe without reader fails with EPIPE, which the writer
//     reports, instead of ending the process;
//   - the soft limit of open descriptors is raised to the hard limit;
//   - malloc keeps one arena for all threads, so that memory a walk freed goes back, and maps
//     blocks of 1 MiB and more on their own, so that they go back when freed.
void PrepareProcess();

// The nice value of the agent's session group (its autogroup).
inline constexpr int kSessionNice = 19;

// The agent's start-up priority, called from main right after PrepareProcess: where this process
// leads a session of its own (as a service does, and the background relaunch), its session's
// scheduling group goes to nice kSessionNice through `env`, so that the walk's threads, whatever
// their own nice values, take from the person's sessions only the processor time those leave
// unused. A process started in someone's session (from a terminal) would lower that whole
// session: it leaves the group as it is. The kernel weighs autogroups only among the processes
// of the root processor group: where systemd runs the cpu controller (a unit on the machine sets
// CPUWeight=, as the agent's slice does), the service's slice, dulm.slice, and its weight (idle)
// take their place.
// Outcome not reported: a kernel without autogroups runs the agent as it was.
void LowerSessionPriority(env::Env* env = env::Env::Default());

// Package start-up: creates and starts the scheduler (Cron), then resets the logger (Log) to
// standard error, level info, caller reporting off. Call once from main, after
// workpool::InitDefaultPool() and before any other use of the context.
void Init();

// The default home directory: $DULM_HOME when set and not empty (unchecked); otherwise the
// invocation path (argv[0] as received) without its last 14 bytes, created as one directory
// level when absent ("/tmp" when the path is shorter than 14 bytes).
std::string HomePath();

// HomePath with `invocation` in place of argv[0].
std::string HomePathFrom(std::string_view invocation);

// Fills Home, LogDir, RunDir, DBDir and PidFile from `home`; caps the log file (FileMax) and
// opens it for appending (0600, the owner's alone; LogFile -1 when that fails); sets the logger to
// level info with its output a tee of the log file and standard output (each line there led by
// its syslog priority when standard output is the journal, log::JournalWriter); reads Token from the
// token file. Failures are not reported here: a missing log file shows in every later record.
// Call on the entry task before any other task reads these fields.
void Config(const std::string& home);

// What the agent keeps is readable by root only: sets the process's file-creation mask to 077,
// so that every file and directory it makes from here on is its owner's alone, and takes the
// group's and others' bits off what is there already: logs/, run/ and db/ become 0700; the files
// in logs/ and run/, the store's directories below db/ and their files lose every bit for group
// and others. Symbolic links are neither followed nor changed. Gives the first failure, after
// trying every path ("chmod <path>: <reason>"); a path that is absent is no failure. For the
// agent's run, on the entry task, after Config.
absl::Status MakeHomePrivate();

// Closes the log file. Later records fail with "write <log file>: file already closed".
void CloseLogFile();

// The entry task's guard: runs `body`; when an exception leaves it, logs at error level
// "dulm recover err=<what>, stack=<the entry task's stack>\n", closes the log file and returns
// normally. Exceptions on other threads are not seen here.
void RunGuarded(const std::function<void()>& body);

}  // namespace dulm::config

#endif  // DULM_CONFIG_INIT_H_
