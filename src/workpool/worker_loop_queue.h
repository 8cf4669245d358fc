// The idle workers as a ring of fixed size: slot head idle longest, tail the next to fill.
// The ring is empty when head equals tail and isFull is false.
#ifndef DULM_WORKPOOL_WORKER_LOOP_QUEUE_H_
#define DULM_WORKPOOL_WORKER_LOOP_QUEUE_H_

#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "workpool/worker_queue.h"

namespace dulm::workpool {

class loopQueue final : public workerQueue {
 public:
  explicit loopQueue(int size);

  worker* detach() override;  // the worker idle longest first
  // Fails with "the queue length is zero" when the ring has no slots, "the queue is full"
  // when every slot is taken.
  absl::Status insert(worker* w) override;
  bool isEmpty() const override { return head_ == tail_ && !isFull_; }
  int len() const override;
  const std::vector<worker*>& refresh(absl::Duration now, absl::Duration d) override;
  // When workers were idle, finishes them and leaves the ring with no slots (size 0); an
  // empty ring keeps its slots.
  void reset() override;

  // refresh with the expiry time given (now - d).
  const std::vector<worker*>& refreshBefore(absl::Duration expiryTime);

  int headForTest() const { return head_; }
  int tailForTest() const { return tail_; }
  int sizeForTest() const { return size_; }
  bool isFullForTest() const { return isFull_; }
  worker* slotForTest(int i) const { return items_[i]; }

 private:
  // Slot of the last worker idle since expiryTime or earlier, or -1 when there is none.
  int binarySearch(absl::Duration expiryTime) const;

  std::vector<worker*> items_;   // size_ slots; empty ones hold nullptr
  std::vector<worker*> expiry_;  // scratch list given by refresh, reused
  int head_ = 0;
  int tail_ = 0;
  int size_;
  bool isFull_ = false;
};

}  // namespace dulm::workpool

#endif  // DULM_WORKPOOL_WORKER_LOOP_QUEUE_H_
