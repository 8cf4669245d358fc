/*
 * Keeps idle workers in a ring: insert fills the tail, detach empties the head, and head equal to
 * tail means full or empty depending on isFull_. Workers must be inserted in the order they became
 * idle, because binarySearch relies on rising times to find the last expired slot. refreshBefore
 * then empties the slots up to it and moves the head past them.
 */
#include "workpool/worker_loop_queue.h"

namespace dulm::workpool {

loopQueue::loopQueue(int size) : items_(size > 0 ? size : 0, nullptr), size_(size > 0 ? size : 0) {}

int loopQueue::len() const {
  if (size_ == 0 || isEmpty()) return 0;
  if (head_ == tail_) return size_;  // full
  if (tail_ > head_) return tail_ - head_;
  return size_ - head_ + tail_;
}

absl::Status loopQueue::insert(worker* w) {
  if (size_ == 0) return absl::FailedPreconditionError("the queue length is zero");
  if (isFull_) return absl::ResourceExhaustedError("the queue is full");
  items_[tail_] = w;
  tail_ = (tail_ + 1) % size_;
  if (tail_ == head_) isFull_ = true;
  return absl::OkStatus();
}

worker* loopQueue::detach() {
  if (isEmpty()) return nullptr;
  worker* w = items_[head_];
  items_[head_] = nullptr;
  head_ = (head_ + 1) % size_;
  isFull_ = false;
  return w;
}

int loopQueue::binarySearch(absl::Duration expiryTime) const {
  if (isEmpty() || expiryTime < items_[head_]->lastUsedTime()) return -1;
  const int m = static_cast<int>(items_.size());
  // Positions 0..r are the workers in idle order, position p being slot (p + head) mod m.
  int l = 0;
  // With head 3, tail 2 and 4 slots, r is (2 - 1 - 3 + 4) % 4 = 2: slots 3, 0 and 1.
  int r = (tail_ - 1 - head_ + m) % m;
  if (isFull_) r = m - 1;
  while (l <= r) {
    int mid = l + ((r - l) >> 1);
    if (expiryTime < items_[(mid + head_ + m) % m]->lastUsedTime()) {
      r = mid - 1;
    } else {
      l = mid + 1;
    }
  }
  // The head check above guarantees r is at least 0 here.
  return (r + head_ + m) % m;
}

const std::vector<worker*>& loopQueue::refresh(absl::Duration now, absl::Duration d) {
  return refreshBefore(now - d);
}

const std::vector<worker*>& loopQueue::refreshBefore(absl::Duration expiryTime) {
  expiry_.clear();
  const int index = binarySearch(expiryTime);
  if (index == -1) return expiry_;
  if (head_ <= index) {
    for (int i = head_; i <= index; i++) {
      expiry_.push_back(items_[i]);
      items_[i] = nullptr;
    }
  } else {
    // The expired run wraps round the end of the ring.
    for (int i = 0; i <= index; i++) {
      expiry_.push_back(items_[i]);
      items_[i] = nullptr;
    }
    for (int i = head_; i < size_; i++) {
      expiry_.push_back(items_[i]);
      items_[i] = nullptr;
    }
  }
  // If every worker expired, head lands on tail, and only a cleared isFull_ makes that read as
  // empty.
  head_ = (index + 1) % size_;
  if (!expiry_.empty()) isFull_ = false;
  return expiry_;
}

void loopQueue::reset() {
  if (isEmpty()) return;
  while (worker* w = detach()) w->finish();
  // The detach calls have cleared isFull_, so equal indexes mean empty.
  items_.clear();
  size_ = 0;
  head_ = 0;
  tail_ = 0;
}

}  // namespace dulm::workpool
