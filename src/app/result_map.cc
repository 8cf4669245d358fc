/*
 * Groups matched paths by row name: Slot() gives a name its index, which Add() then uses for both
 * entries_ and seen_, so the two vectors must grow together.
 */
#include "app/result_map.h"

namespace dulm::app {

size_t ResultMap::Slot(const std::string& name) {
  auto [it, inserted] = index_.try_emplace(name, entries_.size());
  if (inserted) {
    entries_.push_back(Entry{name, {}});
    seen_.emplace_back();
  }
  return it->second;
}

void ResultMap::Reserve(size_t entries) {
  entries_.reserve(entries);
  seen_.reserve(entries);
  index_.reserve(entries);
}

// `slot` must be an index that Slot() returned.
void ResultMap::Add(size_t slot, std::string_view path) {
  auto [it, inserted] = seen_[slot].emplace(path);
  if (inserted) entries_[slot].paths.push_back(*it);
}

const std::vector<std::string>* ResultMap::Find(const std::string& name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &entries_[it->second].paths;
}

}  // namespace dulm::app
