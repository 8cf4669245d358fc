// The audit trail: logs/actions.log, one line for each thing done to a file by a check or by
// the administrator's tool (a removal's outcome, a quarantine, a restore, a purge, the allow
// list's use). Nothing else writes it, so no request to the control API can push a line out.
//
// A line is key=value items, as the log's (logger.h), in this order:
//   time="2026-12-30T10:00:00+01:00" action=quarantined path=/home/u/qq.exe row=QQ uid=1000
//       id=6f1c... by=check
// `time` is the local time, `action` one word, `path` the path as matched (quoted with escapes
// when it needs to be, so a line is always one line), `row` the blacklist row ("" when none),
// `uid` the owner of the file (-1 when unknown), then what the action adds (id, reason, to,
// ...), and `by` last: check or dulmctl.
//
// The file is kept to `cap` bytes with one older generation: a line that would take it past the
// cap first renames it to actions.log.1 (replacing the older one) and starts a new one. Writers
// in several processes (the agent, dulmctl) take an exclusive flock on the file for each line,
// so lines never interleave and a renamed file is never written to again. The file is created
// 0600.
//
// Thread-safe: no state beyond the path; each Record opens, locks, writes and closes.

#ifndef DULM_PLATFORM_LOG_ACTION_LOG_H_
#define DULM_PLATFORM_LOG_ACTION_LOG_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "platform/env/env.h"

namespace dulm::log {

class ActionLog {
 public:
  static constexpr int64_t kCap = int64_t{16} << 20;  // 16 MiB

  // One action. `more` are added after uid, in order.
  struct Entry {
    std::string action;
    std::string path;
    std::string row;
    int64_t uid = -1;
    std::vector<std::pair<std::string, std::string>> more;
  };

  // `path` is the file (logs/actions.log); `by` the writer (check, dulmctl); the time is read
  // from env's clock in its zone. `env` is not owned and must outlive the object.
  ActionLog(std::string path, std::string by, env::Env* env = env::Env::Default(),
            int64_t cap = kCap);

  // Appends one line. Errors: "open <path>: ...", "lock ...", "rotate ...", "write ...".
  [[nodiscard]] absl::Status Record(const Entry& entry) const;

  // The line Record would write, line end included.
  std::string Line(const Entry& entry) const;

  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  const std::string by_;
  env::Env* const env_;
  const int64_t cap_;
};

}  // namespace dulm::log

#endif  // DULM_PLATFORM_LOG_ACTION_LOG_H_
