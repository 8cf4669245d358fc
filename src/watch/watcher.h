// The file-system watch: names created or moved in anywhere on the watched file systems are
// offered to a filter, and those that may match the blacklist arm a check.
//
// One fanotify group (FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME) with a FAN_MARK_FILESYSTEM mark
// for FAN_CREATE | FAN_MOVED_TO | FAN_ONDIR on each file system, read by a thread of its own at
// the walk's reduced priority, with no lock held while it reads. Events caused by this process
// itself (its removals and quarantine moves) are passed over. A queue overflow arms a check,
// since what was lost may have matched.

#ifndef DULM_WATCH_WATCHER_H_
#define DULM_WATCH_WATCHER_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/env/env.h"

namespace dulm::watch {

// Says whether a new entry may match. `name` is the entry's name as it is on disk;
// `dir_path()` resolves the directory's path from the event (costly: call it only when a
// pattern needs the path). Called on the watcher's thread.
using NameFilter =
    std::function<bool(std::string_view name, const std::function<std::string()>& dir_path)>;

// Called on the watcher's thread with what armed: the entry's name, or "" for an overflow.
using ArmFn = std::function<void(const std::string& name)>;

class Watcher {
 public:
  // Marks every file system holding one of `mount_points` and starts reading. Fails when
  // fanotify is not available (no kernel support, no CAP_SYS_ADMIN, in a container), when no
  // mark could be set, or when the thread cannot be created; the error's text says which.
  // `marked`, when not null, receives the mount points whose file system was marked.
  static absl::StatusOr<std::unique_ptr<Watcher>> Start(
      const std::vector<std::string>& mount_points, NameFilter filter, ArmFn arm,
      std::vector<std::string>* marked = nullptr, env::Env* env = env::Env::Default());
  // Stops reading and closes the group.
  ~Watcher();

  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

 private:
  struct State;
  explicit Watcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace dulm::watch

#endif  // DULM_WATCH_WATCHER_H_
