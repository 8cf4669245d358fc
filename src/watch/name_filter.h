// Whether a name that has just appeared may match the blacklist in use, asked of the walker's
// own matcher.
//
// A name may match when some pattern, lower-cased, is a suffix of the name lower-cased; or, for
// a pattern that holds "/", of the entry's whole path lower-cased. A path "dir/name" can end
// with such a pattern only when the name equals the pattern's last segment (what follows its
// last "/"), so the directory's path, which costs an open_by_handle_at and a readlink, is asked
// for only then.

#ifndef DULM_WATCH_NAME_FILTER_H_
#define DULM_WATCH_NAME_FILTER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_set.h"
#include "app/matcher.h"
#include "config/blacklist.h"

namespace dulm::watch {

// Not thread-safe: one per watcher thread.
class NameFilter {
 public:
  // Against the blacklist that config::Get().Black holds at each call (prepared again when a
  // check replaces it). Between checks the agent holds none (app/listenapp.h): the filter then
  // reads the one stored under "bl", which the last check used, once for each check.
  NameFilter() = default;
  NameFilter(const NameFilter&) = delete;
  NameFilter& operator=(const NameFilter&) = delete;

  // `dir_path` gives the path of the entry's directory ("" when it cannot be resolved).
  bool MayMatch(std::string_view name, const std::function<std::string()>& dir_path);

  // The matcher of the blacklist in use; null when there is none. Valid until the next call.
  const app::Matcher* Current();

 private:
  void Prepare(std::shared_ptr<const config::BlackList> black);
  // The blacklist stored under "bl"; null when there is none or it does not decode.
  static std::shared_ptr<const config::BlackList> Stored();

  uint64_t version_ = 0;  // of config::Get().Black when it was last looked at
  bool looked_ = false;
  std::shared_ptr<const config::BlackList> black_;
  std::unique_ptr<app::Matcher> matcher_;
  // The last segments of the patterns that hold "/", lower-cased.
  absl::flat_hash_set<std::string> path_ends_;
  std::string low_;
};

}  // namespace dulm::watch

#endif  // DULM_WATCH_NAME_FILTER_H_
