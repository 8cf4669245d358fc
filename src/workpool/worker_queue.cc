/*
 * Builds the queue for idle workers: a ring for queueType::loopQueue, a stack for any other value.
 */
#include "workpool/worker_queue.h"

#include "workpool/worker_loop_queue.h"
#include "workpool/worker_stack.h"

namespace dulm::workpool {

std::unique_ptr<workerQueue> newWorkerQueue(queueType type, int size) {
  if (type == queueType::loopQueue) return std::make_unique<loopQueue>(size);
  return std::make_unique<workerStack>(size);
}

}  // namespace dulm::workpool
