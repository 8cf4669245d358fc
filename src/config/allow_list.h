// The allow list, /etc/dulm/allow.list (kAllowListFile): paths that the checks report but never
// remove or quarantine, for a file an administrator has judged to be wanted.
//
//   file  := { line "\n" }
//   line  := "" | "#" text | path
// One path a line, exact bytes (no blanks are trimmed; a line may end in "\r", which is not
// part of it): an absolute path, not "/" itself, with no empty, "." or ".." component. A path
// covers itself; a path that ends in "/" covers everything beneath that directory (not the
// directory). The file is only root's to change, as the configuration file
// (ReadRootFile), and is read again at every check with it (Configuration).
//
// Thread-safe: no state.

#ifndef DULM_CONFIG_ALLOW_LIST_H_
#define DULM_CONFIG_ALLOW_LIST_H_

#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace dulm::config {

struct AllowList {
  std::vector<std::string> entries;  // in order of line

  // The first entry that covers `path`, or null.
  const std::string* Covering(std::string_view path) const;

  friend bool operator==(const AllowList&, const AllowList&) = default;
};

// Empty when `entry` may be a line of the list; otherwise why not ("is not an absolute path",
// ...).
std::string AllowEntryError(std::string_view entry);

// The list in `text`; every error names `file` and the line:
//   /etc/dulm/allow.list:3: "srv/a" is not an absolute path
//   /etc/dulm/allow.list:4: "/srv//a" has an empty, "." or ".." component
//   /etc/dulm/allow.list:5: "/" would cover everything
absl::StatusOr<AllowList> ParseAllowList(std::string_view text, std::string_view file);

// Every error of `text`, in order of line; empty when the text is valid.
std::vector<std::string> AllowListErrors(std::string_view text, std::string_view file);

// The list of the file at `path` (ReadRootFile, then ParseAllowList): empty when there is no
// file.
absl::StatusOr<AllowList> ReadAllowListFile(const std::string& path);

// Adds `entry` as a line at the end of the file at `path`, unless the file has it already
// (*added says which, when given). The file must be usable as ReadAllowListFile reads it; an
// absent file is made, owned by root with mode 0644. The new content replaces the old at once
// (a file beside it, renamed over it after a sync), and keeps the file's owner, group and mode.
absl::Status AddToAllowList(const std::string& path, std::string_view entry,
                            bool* added = nullptr);

}  // namespace dulm::config

#endif  // DULM_CONFIG_ALLOW_LIST_H_
