// The removal pass of a check: what becomes of each matched path once the OA server has
// accepted the report.
//
// Every path is looked up as the removal reaches it: each directory on the way opened without
// following a symbolic link, in pieces shorter than PATH_MAX, so that a path of any depth is
// acted on and a link on the way stops it ("kept, failed (too many levels of symbolic links)").
// For every (row, path) of the findings, in order:
//  - Protected paths are never touched; each gets one info line instead of the removal line:
//    "kept, protected (<reason>): <path>", the reason being "device node", "socket", "FIFO",
//    "the agent's home", "the agent's executable", "system location" (a path that is not below
//    one of the places where users and add-on software put files, `remove_under`) or
//    "package <name>" (a file that an installed Debian package owns: its path, or the same
//    file under another path, is in <dpkg info>/<name>.list; the lists are read once per pass,
//    only when something would be removed).
//  - The limit counts distinct removable paths per owner (the uid of the matched path itself):
//    an owner with more than the limit gets none of theirs removed, with one error line
//    "removal limit: uid %d has %d paths to remove, more than %d; none of them removed"; the
//    others' are removed as usual. When the paths left to remove are more than kCeilingTimes
//    the limit, nothing is removed: "removal limit: %d paths to remove, more than %d; nothing
//    removed". A limit of 0 removes nothing, with that line.
//  - A path that the allow list (`allow`) covers is kept, with one info line
//    "kept, allowed: <path>", and is not counted by the limit.
//  - In report mode (report_only) each of the others is kept, with one info line
//    "kept, report-only: <path>".
//  - Otherwise each path is removed (never following a symbolic link; through the quarantine,
//    when there is one, which moves regular files instead), the line of the row name directly
//    followed by the path is logged, and then one outcome line:
//      "removed: <path>"
//      "removed, not quarantined (<why>): <path>"   a regular file the quarantine could not take
//      "quarantined <id>: <path>"
//      "quarantined <id> (copied to <folder>: <why>): <path>"   copied into the folder of the
//                                           home's file system, its own having none for <why>
//      "kept, not empty: <path>"            a directory with entries
//      "kept, vanished: <path>"             nothing there any more
//      "kept, replaced: <path>"             another entry had taken its place since it was
//                                           checked (it is looked at again at the next check)
//      "kept, failed (<reason>): <path>"    the lookup's or the removal's error text
//    Each outcome is that of the entry the last lookup found: everything is done in the
//    directory that lookup opened, and nothing is resolved again.
//  - Each path acted on (removed, quarantined, attempted or kept in report mode) also gets one
//    line in the audit trail (`actions`), with its row and owner: action=quarantined (id),
//    removed, removed with reason="not quarantined (<why>)", failed (reason), or kept with
//    reason=not-empty, vanished, replaced or report-only, or with reason=allowed and the
//    allow list's entry that covers it. Protected paths and those the limit
//    holds back are in the log only. The first failure to write the trail is logged once:
//    "actions log: <error>".
//
// Thread-compatible: one pass runs on the task of its check.

#ifndef DULM_APP_REMOVAL_H_
#define DULM_APP_REMOVAL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/settings.h"
#include "platform/env/env.h"
#include "platform/log/action_log.h"
#include "quarantine/quarantine.h"

namespace dulm::app {

// The most paths of all owners together that one check may remove, in multiples of the limit.
inline constexpr uint64_t kCeilingTimes = 10;

// Where dpkg keeps the file lists of the installed packages.
inline constexpr char kDpkgInfoDir[] = "/var/lib/dpkg/info";

struct RemovalOptions {
  // Paths are resolved beneath its FsRoot(), with openat2 where it has it; not owned, never
  // null.
  env::Env* env = env::Env::Default();
  // The agent's home directory as a path of the walk; empty: none.
  std::string home;
  // dpkg's info directory, resolved beneath the FsRoot().
  std::string dpkg_info = kDpkgInfoDir;
  // The most paths of one owner that one pass may remove (the settings' max_removals).
  uint64_t limit = config::BuildDefaults().max_removals;
  // A path is removed only when it lies strictly below one of these (paths of the walk).
  std::vector<std::string> remove_under = config::BuildDefaults().remove_under;
  // Report mode: every path that would be removed is kept instead, with the line
  // "kept, report-only: <path>" (protected paths and the limit as usual).
  bool report_only = false;
  // Paths to keep (the settings' allow list); not owned. Null: none.
  const config::AllowList* allow = nullptr;
  // The audit trail: one line for each path the pass acted on (see below); not owned. Null:
  // none is written.
  const log::ActionLog* actions = nullptr;
  // Removes the paths, moving regular files into quarantine where it can; not owned. Null:
  // every path is removed plainly.
  quarantine::Quarantine* quarantine = nullptr;
};

// What became of the findings of one check; every (row, path) counts once.
struct RemovalCounts {
  uint64_t removed = 0;
  uint64_t quarantined = 0;
  uint64_t kept = 0;    // protected, not empty, vanished, or not attempted (limit)
  uint64_t failed = 0;
  bool read_dpkg = false;  // the dpkg lists were read
  // The paths removed or quarantined, in the order acted on.
  std::vector<std::string> gone;
};

using Findings = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Runs the removal pass over `findings` (row name, its paths) as described above.
RemovalCounts RemoveFindings(const Findings& findings, const RemovalOptions& options);

}  // namespace dulm::app

#endif  // DULM_APP_REMOVAL_H_
