// Process information read from the process table (/proc).
//
// A Process names one process: its id and the start time the process table gave for it when
// the handle was made. Ids are reused, so a handle is "running" only while a process with the
// same id and the same start time exists.
//
// Thread-safe: no state, no locks.

#ifndef DULM_PLATFORM_PROCINFO_PROCINFO_H_
#define DULM_PLATFORM_PROCINFO_PROCINFO_H_

#include <cstdint>
#include <string>

#include "absl/status/statusor.h"
#include "platform/textform/textform.h"

namespace dulm::procinfo {

// Where the process table is mounted.
inline constexpr char kProcRoot[] = "/proc";

struct Process {
  int32_t Pid = 0;
  uint64_t StartTime = 0;  // clock ticks after boot, field 22 of /proc/<pid>/stat
};

// {1234 5678}; with %+v {Pid:1234 StartTime:5678}.
void AppendTextForm(std::string* out, const Process& p, textform::Verb verb);

// The process with id `pid`. Errors: "invalid pid <pid>" for an id that is not positive;
// "process <pid> does not exist" when the table has no such process (or it cannot be read).
absl::StatusOr<Process> FindProcess(int32_t pid, const std::string& proc_root = kProcRoot);

// Whether the process of `p` still runs: true when the table holds a process with its id and
// its start time, false when the id is absent or belongs to a later process. An error when the
// table holds the id but its entry cannot be read or parsed.
absl::StatusOr<bool> IsRunning(const Process& p, const std::string& proc_root = kProcRoot);

// The start time (field 22) of a /proc/<pid>/stat line. Errors on a malformed line.
absl::StatusOr<uint64_t> ParseStartTime(const std::string& stat_line);

}  // namespace dulm::procinfo

#endif  // DULM_PLATFORM_PROCINFO_PROCINFO_H_
