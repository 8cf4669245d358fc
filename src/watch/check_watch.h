// The agent's watch for forbidden software as it arrives: every local file system that a walk
// covers is watched (watcher.h), each new name is tested against the blacklist in use with the
// walker's suffix matcher, and a name that may match arms a check (trigger.h), as does
// anything that may have been missed (an event queue overflow, a stop of the watch).
//
// Where a name that may match arrived decides what it arms: where every check looks, a check;
// in a hidden directory or below /tmp, where only a full check looks, a full check; in a
// passed-over mount or a quarantine folder, where no check looks, nothing. A directory moved in
// whose own name cannot match is listed with the walker's lister and matcher (moved_in.h), and
// a match inside it arms as such a name would. Paths are taken as the walk sees them, below the
// Env's FsRoot().
//
// Log lines: the watcher's own (watcher.h); "check armed by <name>" or "full check armed by
// <name>" (<name> is "<dir>/<path of the match>" for a directory moved in, or "<dir> (moved
// in, more than 100000 entries)"; and "check armed by an event queue overflow", "... by a new
// file system on <mount point>", "... by a stopped file-system watch", "... by a restarted
// file-system watch") each time something arms a check that is not armed yet, or a full one
// where a check that is not full was armed; and "file-system watch unavailable: <error>" when
// fanotify cannot be had, after which the agent works as it does without the watch.

#ifndef DULM_WATCH_CHECK_WATCH_H_
#define DULM_WATCH_CHECK_WATCH_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "platform/mounts/mounts.h"
#include "watch/trigger.h"
#include "watch/watcher.h"

namespace dulm::watch {

class CheckWatch {
 public:
  // Starts watching when `pacing` is positive, with checks at most one per pace after the
  // previous one ended, the pace starting at `pacing` (trigger.h); `hooks` start and observe
  // checks. The file systems watched are those of the mount table read from `mount_info`.
  // `env` gives fanotify, the walk's root and the trigger's clock. Null when the watch is off
  // or not available (logged). `report`, when given, is told the mount points watched each
  // time they change (on the watcher's thread, or on this one for the first), or why the watch
  // is not available.
  using Report = std::function<void(const absl::StatusOr<std::vector<std::string>>& watched)>;
  static std::unique_ptr<CheckWatch> Start(absl::Duration pacing, CheckTrigger::Hooks hooks,
                                           env::Env* env = env::Env::Default(),
                                           const std::string& mount_info = mounts::kMountInfoPath,
                                           Report report = nullptr);
  // Stops the watch and its trigger.
  ~CheckWatch();

  // Every check's outcome, as it ends: see CheckTrigger::CheckEnded.
  void CheckEnded(const oa::CheckOutcome& outcome);

 private:
  struct State;
  explicit CheckWatch(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace dulm::watch

#endif  // DULM_WATCH_CHECK_WATCH_H_
