// The idle workers of a pool, oldest first, behind one interface.
//
// Two forms: workerStack, a growable stack (the pool's default), and loopQueue, a ring of
// fixed size for a pool that preallocates its slots. Both keep workers in the order they became
// idle, so those idle for at least a given time are a prefix found by binary search.
//
// Not thread-safe: the pool calls every operation while holding its lock.
#ifndef DULM_WORKPOOL_WORKER_QUEUE_H_
#define DULM_WORKPOOL_WORKER_QUEUE_H_

#include <any>
#include <functional>
#include <memory>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"

namespace dulm::workpool {

// A worker as the queues and the pool see it.
class worker {
 public:
  virtual ~worker() = default;
  // Tells the worker to end once it is idle.
  virtual void finish() = 0;
  // Hands the worker a task to run, waiting for room if need be.
  virtual void inputFunc(std::function<void()> task) = 0;
  // Hands the worker an argument. No worker of this system supports it.
  virtual void inputParam(std::any param) = 0;
  // When the worker last became idle: a reading of the pool's monotonic clock (its Env's
  // MonotonicNow), so that setting the wall clock neither retires workers early nor keeps
  // them late.
  virtual absl::Duration lastUsedTime() const = 0;
  // Starts the worker's task loop.
  virtual void run() = 0;
};

class workerQueue {
 public:
  virtual ~workerQueue() = default;
  // Gives an idle worker and removes it, or nullptr when none is idle.
  virtual worker* detach() = 0;
  virtual absl::Status insert(worker* w) = 0;
  virtual bool isEmpty() const = 0;
  virtual int len() const = 0;
  // Removes and gives the workers idle for at least d at `now` (a reading of the same clock
  // as lastUsedTime), oldest first. The list is the queue's own scratch list, valid until the
  // next refresh.
  virtual const std::vector<worker*>& refresh(absl::Duration now, absl::Duration d) = 0;
  // Calls finish on every idle worker and drops them all.
  virtual void reset() = 0;
};

enum class queueType { stack, loopQueue };

// A stack with room for size workers, or a ring of size slots.
std::unique_ptr<workerQueue> newWorkerQueue(queueType type, int size);

}  // namespace dulm::workpool

#endif  // DULM_WORKPOOL_WORKER_QUEUE_H_
