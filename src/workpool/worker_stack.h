// The idle workers as a growable stack: index 0 idle longest, the last most recent.
#ifndef DULM_WORKPOOL_WORKER_STACK_H_
#define DULM_WORKPOOL_WORKER_STACK_H_

#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "workpool/worker_queue.h"

namespace dulm::workpool {

class workerStack final : public workerQueue {
 public:
  explicit workerStack(int size);

  worker* detach() override;           // the most recently idle worker first
  absl::Status insert(worker* w) override;  // never fails
  bool isEmpty() const override { return items_.empty(); }
  int len() const override { return static_cast<int>(items_.size()); }
  const std::vector<worker*>& refresh(absl::Duration now, absl::Duration d) override;
  void reset() override;

  // refresh with the expiry time given (now - d): removes and gives the workers whose last
  // use is at or before expiryTime.
  const std::vector<worker*>& refreshBefore(absl::Duration expiryTime);

 private:
  // Index of the last worker in items_[l..r] idle since expiryTime or earlier, or l - 1.
  int binarySearch(int l, int r, absl::Duration expiryTime) const;

  std::vector<worker*> items_;
  std::vector<worker*> expiry_;  // scratch list given by refresh, reused
};

}  // namespace dulm::workpool

#endif  // DULM_WORKPOOL_WORKER_STACK_H_
