/*
 * Answers questions about a process by opening its stat file afresh on each call; no result is
 * cached. FindProcess and IsRunning both reject ids below 1, read the line with ReadStat and take
 * the start time with ParseStartTime. They differ in failure: FindProcess reports each read or
 * parse failure as not found, while IsRunning returns false only for an absent entry and an error
 * for one it cannot judge.
 */
#include "platform/procinfo/procinfo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"

namespace dulm::procinfo {
namespace {

// Field 22 of the stat line, counting the pid as field 1 and "(comm)" as field 2.
constexpr size_t kStartTimeField = 22;

enum class ReadResult { kOk, kAbsent, kUnreadable };

ReadResult ReadStat(const std::string& proc_root, int32_t pid, std::string* line) {
  std::string path = absl::StrCat(proc_root, "/", pid, "/stat");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Only ENOENT and ESRCH show that the process is gone. Another errno, such as EACCES or EMFILE,
  // says nothing about it, so IsRunning must not see it as absent.
  if (fd < 0) return errno == ENOENT || errno == ESRCH ? ReadResult::kAbsent : ReadResult::kUnreadable;
  line->clear();
  char buf[1024];
  ReadResult result = ReadResult::kOk;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      line->append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // The entry goes away between open and read when the process ends (ESRCH).
      result = errno == ESRCH ? ReadResult::kAbsent : ReadResult::kUnreadable;
      break;
    }
  }
  ::close(fd);
  // A read that ends without an error but gives no bytes counts as a process that is gone, not as
  // a malformed line.
  if (result == ReadResult::kOk && line->empty()) result = ReadResult::kAbsent;
  return result;
}

}  // namespace

void AppendTextForm(std::string* out, const Process& p, textform::Verb verb) {
  out->push_back('{');
  textform::AppendField(out, true, "Pid", p.Pid, verb);
  textform::AppendField(out, false, "StartTime", p.StartTime, verb);
  out->push_back('}');
}

absl::StatusOr<uint64_t> ParseStartTime(const std::string& stat_line) {
  // The command name may hold spaces and parentheses; it ends at the last ')'.
  size_t close = stat_line.rfind(')');
  if (close == std::string::npos) return absl::DataLossError("stat: no command name");
  std::vector<absl::string_view> fields =
      absl::StrSplit(absl::string_view(stat_line).substr(close + 1), ' ', absl::SkipEmpty());
  // 22 - 3 = 19, so the line needs at least 20 fields after the last ')'.
  size_t index = kStartTimeField - 3;  // fields[0] is field 3, the state
  uint64_t start = 0;
  if (fields.size() <= index || !absl::SimpleAtoi(fields[index], &start)) {
    return absl::DataLossError("stat: no start time");
  }
  return start;
}

absl::StatusOr<Process> FindProcess(int32_t pid, const std::string& proc_root) {
  if (pid <= 0) return absl::InvalidArgumentError(absl::StrCat("invalid pid ", pid));
  std::string line;
  if (ReadStat(proc_root, pid, &line) != ReadResult::kOk) {
    return absl::NotFoundError(absl::StrCat("process ", pid, " does not exist"));
  }
  absl::StatusOr<uint64_t> start = ParseStartTime(line);
  if (!start.ok()) return absl::NotFoundError(absl::StrCat("process ", pid, " does not exist"));
  return Process{pid, *start};
}

absl::StatusOr<bool> IsRunning(const Process& p, const std::string& proc_root) {
  if (p.Pid <= 0) return absl::InvalidArgumentError(absl::StrCat("invalid pid ", p.Pid));
  std::string line;
  switch (ReadStat(proc_root, p.Pid, &line)) {
    case ReadResult::kAbsent:
      return false;
    case ReadResult::kUnreadable:
      return absl::UnavailableError(absl::StrCat("process ", p.Pid, ": stat unreadable"));
    case ReadResult::kOk:
      break;
  }
  absl::StatusOr<uint64_t> start = ParseStartTime(line);
  if (!start.ok()) return start.status();
  // The same id with another start time is a later process, hence false rather than an error.
  return *start == p.StartTime;
}

}  // namespace dulm::procinfo
