#include "workpool/worker_stack.h"

#include <algorithm>

namespace dulm::workpool {

workerStack::workerStack(int size) { items_.reserve(size > 0 ? size : 0); }

absl::Status workerStack::insert(worker* w) {
  items_.push_back(w);
  return absl::OkStatus();
}

worker* workerStack::detach() {
  if (items_.empty()) return nullptr;
  worker* w = items_.back();
  items_.pop_back();
  return w;
}

int workerStack::binarySearch(int l, int r, absl::Duration expiryTime) const {
  while (l <= r) {
    int mid = l + ((r - l) >> 1);
    if (expiryTime < items_[mid]->lastUsedTime()) {
      r = mid - 1;
    } else {
      l = mid + 1;
    }
  }
  return r;
}

const std::vector<worker*>& workerStack::refresh(absl::Duration now, absl::Duration d) {
  return refreshBefore(now - d);
}

const std::vector<worker*>& workerStack::refreshBefore(absl::Duration expiryTime) {
  expiry_.clear();
  const int n = len();
  if (n == 0) return expiry_;
  const int index = binarySearch(0, n - 1, expiryTime);
  if (index != -1) {
    expiry_.insert(expiry_.end(), items_.begin(), items_.begin() + index + 1);
    // One block move of the survivors to the front; the vacated tail is dropped.
    std::move(items_.begin() + index + 1, items_.end(), items_.begin());
    items_.resize(n - index - 1);
  }
  return expiry_;
}

void workerStack::reset() {
  for (worker*& w : items_) {
    w->finish();
    w = nullptr;
  }
  items_.clear();
}

}  // namespace dulm::workpool
