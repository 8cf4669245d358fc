// A directory moved in whole (`mv ~/unpacked ~/apps/`) brings names that no event announces:
// its subtree is listed with the walker's own lister and matcher, so that a match inside it
// arms a check as a created name does.

#ifndef DULM_WATCH_MOVED_IN_H_
#define DULM_WATCH_MOVED_IN_H_

#include <cstddef>
#include <string>

#include "app/matcher.h"
#include "platform/env/env.h"

namespace dulm::watch {

// Entries listed at most in one directory moved in; past that, it arms a check unlooked at.
inline constexpr size_t kMovedInEntries = 100'000;

// What listing a directory moved in found.
struct MovedIn {
  bool matched = false;    // something in it matches under the row rules, or it was too large
  bool too_large = false;  // it holds more than the bound: the listing stopped there
  // Every match lies in or is a directory whose name begins with "." below it, where only a
  // full check looks.
  bool hidden_only = false;
  std::string first;  // the path of the first match seen (not for too_large)
};

// Lists the directory `path` (a path of the walk, opened beneath env's FsRoot(), following no
// symbolic link) and every directory below it, at most `max_entries` entries in all, and
// matches each directory as a walk does, against `matcher`. Stops at the first match that is
// not hidden. Runs on the calling thread; takes the walk's listing slots one at a time.
MovedIn ListMovedIn(const std::string& path, const app::Matcher& matcher, env::Env* env,
                    size_t max_entries = kMovedInEntries);

}  // namespace dulm::watch

#endif  // DULM_WATCH_MOVED_IN_H_
