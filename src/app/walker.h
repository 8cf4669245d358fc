// Performance-critical: run bench/walk/run.sh before and after changing this (bench/walk).
//
// The directory walker: visits a tree depth first and matches every directory against the
// blacklist in config::Get().Black.
//
// walkDir(count, result, dir, full), in this order:
//   1. count >= 100: sleep 10 ms and go on with count 0.
//   2. List dir (dirents).
//   3. For each entry in listing order: a directory whose path (dir + name under "/", else
//      dir + "/" + name) is "/tmp" or whose name begins with "." is passed over when full is
//      false; every other directory is walked at once (count + 1); every entry that was not
//      passed over is recorded. Symbolic links are never followed: a link is a recorded name.
//   4. Match dir and its recorded names against the rows of the blacklist as it is now (read
//      once per directory; see matcher.h), adding to `result`.
// So a directory's matches come after those of its subdirectories.
//
// The walk's output (results, log lines) is exactly that of the sequential walk above, but the
// listing runs ahead of it: listing threads (the walk's own, started and joined by walkDir)
// list the directories the walk will need next, in walk order, under the process-wide limit
// of kListingSlots concurrent listings (dirlist.h), lower-case their names and find their
// matching patterns, while the walking thread takes the listings in walk order and applies
// the row rules. How far the listing runs ahead is bounded (in directories and in bytes).
//
// Resources: the walking thread keeps an explicit stack; a directory is opened relative to its
// parent's descriptor while the walk keeps that (at most 128 per walk), otherwise by its path
// (in pieces shorter than PATH_MAX when longer), so neither depth nor path length is a limit.
// A directory is scanned read by read as it is listed and keeps only the names that matched
// and those of its subdirectories, which become walk nodes a few at a time.
// A directory that could not be listed for want of descriptors or memory stops the walk (see
// WalkOptions::failure); any other listing failure is logged and the walk goes on.
// If the blacklist's rows change during the walk, a directory listed with the old rows is
// listed and scanned again at its matching.

#ifndef DULM_APP_WALKER_H_
#define DULM_APP_WALKER_H_

#include <cstdint>
#include <string>

#include "absl/status/status.h"
#include "app/dirlist.h"
#include "app/pass_over.h"
#include "app/result_map.h"
#include "platform/env/env.h"

namespace dulm::app {

struct WalkOptions {
  // Listing threads. 1: every directory is listed on the walking thread itself. 0: the agent's
  // listing concurrency, DefaultListingThreads().
  int threads = 0;
  // Run the walk at idle CPU and I/O priority (the walking thread is restored afterwards).
  bool idle_priority = true;
  // What the walk opens and reads directories through (beneath its FsRoot()); not owned, must
  // outlive the walk; never null.
  env::Env* env = env::Env::Default();
  // The listing's read buffer, 0: the default. A smaller one makes a directory take several
  // reads.
  size_t read_buffer_bytes = 0;
  // Directories passed over in both modes (see pass_over.h); not owned, may be null.
  const PassOver* pass_over = nullptr;
  // Set when not null: OK, or the failure that stopped the walk because the system lacked
  // descriptors or memory for a directory ("open <path>: too many open files"; see
  // Listing::starved). The result is then incomplete and must not be taken for the tree's.
  absl::Status* failure = nullptr;
  // Filled in when not null: directories listed and entries seen.
  struct Stats {
    int threads = 0;  // listing threads used
    uint64_t dirs = 0;
    uint64_t entries = 0;
    // How the walking thread got its listings: ready, after waiting for a listing thread, or
    // listed by itself.
    uint64_t ready = 0;
    uint64_t waited = 0;
    uint64_t self = 0;
  }* stats = nullptr;
};

// Twice the processors this process may run on, at least 2 and at most kListingSlots: more
// threads than that only take turns on the processors when the cache is warm, and do not list
// faster when it is cold.
int DefaultListingThreads();

// Walks `dir` into `result` and returns it. The calling thread is the walking thread; the call
// returns when the walk is done. Thread-safe: concurrent walks share only the listing slots.
ResultMap& walkDir(int64_t count, ResultMap& result, const std::string& dir, bool full,
                   const WalkOptions& options = {});

}  // namespace dulm::app

#endif  // DULM_APP_WALKER_H_
