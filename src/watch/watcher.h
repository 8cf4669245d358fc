// The file-system watch: names created or moved in anywhere on the watched file systems are
// offered to a hook, which decides whether they arm a check.
//
// fanotify groups (FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME) with a FAN_MARK_FILESYSTEM mark
// for FAN_CREATE | FAN_MOVED_TO | FAN_ONDIR on each watched file system, read by a thread of
// its own at the walk's reduced priority, with no lock held while it reads. A file system is
// known by the device of its mounts (two file systems may report the same fsid: a cloned
// image); file systems that report the same fsid are marked in different groups, so that an
// event always names its file system. No descriptor is kept open on a watched file system, so
// each can be unmounted as before.
//
// Events caused by this process itself (its removals and quarantine moves) are passed over. A
// queue overflow is reported as missed, since what was lost may have matched.
//
// The mount table is watched too (poll for POLLPRI): file systems mounted later, or mounted
// writable again, are marked; those that go are forgotten; one that was not mounted before is
// reported as missed, since its files were not created under the watch.
//
// Log lines (config::Log()):
//   "file-system watch on [<mount points>]"       at start, after a restart, and whenever the
//                                                  mount points watched change
//   "file-system watch: not watching <mount point> (<type>): <error>"
//                                                  one per file system the kernel refused
//   "file-system watch stopped: <error>"          the reader failed, or a restart did; the
//                                                  watch is started again 1 s later, then after
//                                                  a delay that doubles up to 10 minutes (back
//                                                  to 1 s once a watch has run that long)

#ifndef DULM_WATCH_WATCHER_H_
#define DULM_WATCH_WATCHER_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "platform/env/env.h"
#include "platform/mounts/mounts.h"

namespace dulm::watch {

// An entry that another process created or moved in.
struct NewEntry {
  std::string_view name;  // as it is on disk
  bool is_dir = false;
  bool moved_in = false;
  // The directory's path, resolved from the event at the first call (costly: an
  // open_by_handle_at and a readlink; call it only when the answer depends on it); "" when it
  // cannot be resolved.
  std::function<std::string()> dir_path;
};

// Whether the watch marks the file system mounted at `m`: local file systems mounted writable
// (nothing is created through a read-only mount; a file system also mounted writable elsewhere
// is marked through that mount).
bool WatchedMount(const mounts::Mount& m);

// The mount points of `table` that WatchedMount takes, in table order.
std::vector<std::string> WatchedMountPoints(const mounts::MountTable& table);

class Watcher {
 public:
  struct Hooks {
    // A new entry. Called on the watcher's thread.
    std::function<void(const NewEntry& entry)> entry;
    // Names may have been missed: `why` says how, for a log line ("an event queue overflow",
    // "a stopped file-system watch", "a restarted file-system watch", "a new file system on
    // <mount point>"). Called on the watcher's thread.
    std::function<void(const std::string& why)> missed;
    // The mount table that the watch marked from, each time it was read, before the entries
    // that follow it; may be empty. Called on the watcher's thread, or on Start's caller for
    // the first.
    std::function<void(const mounts::MountTable& table)> table;
    // The mount points watched, each time they change (as the "file-system watch on" line
    // says them). Called where `table` is.
    std::function<void(const std::vector<std::string>& points)> watching;
  };

  struct Options {
    // fanotify_init, and the monotonic clock that restart delays are waited on. Not owned;
    // never null.
    env::Env* env = env::Env::Default();
    // Which mounts of the mount table are watched.
    std::function<bool(const mounts::Mount&)> watch = WatchedMount;
    // Where the mount table is read, and polled for changes (a file that cannot be polled is
    // read at start only).
    std::string mountinfo = mounts::kMountInfoPath;
  };

  static constexpr absl::Duration kFirstRestartDelay = absl::Seconds(1);
  static constexpr absl::Duration kLastRestartDelay = absl::Minutes(10);

  // Marks every watched file system and starts reading. Fails when fanotify is not available
  // (no kernel support, no CAP_SYS_ADMIN, in a container), when no file system could be
  // marked, or when the thread cannot be created; the error's text says which.
  static absl::StatusOr<std::unique_ptr<Watcher>> Start(Hooks hooks, Options options);
  static absl::StatusOr<std::unique_ptr<Watcher>> Start(Hooks hooks) {
    return Start(std::move(hooks), Options());
  }
  // Stops reading and closes the groups.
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
