// The findings of a walk: blacklist row name -> matched paths.

#ifndef DULM_APP_RESULT_MAP_H_
#define DULM_APP_RESULT_MAP_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace dulm::app {

// A map from row name to the paths matched for it. Names keep the order in which they were
// first created (the blacklist's row order); no list holds the same path twice, and each list
// keeps its paths in the order they were added. Not thread-safe: owned by one check.
class ResultMap {
 public:
  struct Entry {
    std::string name;
    std::vector<std::string> paths;
  };

  // The index of the entry for `name`, created with an empty list when absent.
  size_t Slot(const std::string& name);
  // Makes room for `entries` entries in all.
  void Reserve(size_t entries);
  // Appends `path` to the list of entry `slot` unless the list holds it already.
  void Add(size_t slot, std::string_view path);

  // The list for `name`, or nullptr when the map has no entry for it.
  const std::vector<std::string>* Find(const std::string& name) const;
  const std::vector<Entry>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }

 private:
  std::vector<Entry> entries_;
  absl::flat_hash_map<std::string, size_t> index_;
  std::vector<std::unordered_set<std::string>> seen_;
};

}  // namespace dulm::app

#endif  // DULM_APP_RESULT_MAP_H_
