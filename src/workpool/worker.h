// goWorker: a pool worker, one thread that waits on its task slot between tasks.
#ifndef DULM_WORKPOOL_WORKER_H_
#define DULM_WORKPOOL_WORKER_H_

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>

#include "absl/time/time.h"
#include "platform/sync/mutex.h"
#include "workpool/worker_queue.h"

namespace dulm::workpool {

class Pool;

// The capacity of every task slot: 1 when the process may use more than one processor, else
// 0. Decided once, on the first call, from the processors the process may run on.
int taskSlotCapacity();

// A queue of tasks between submitters and one worker, holding at most one task. With capacity
// 1 a put returns once the task is stored; with capacity 0 it is a hand-over: the put returns
// once the worker has taken the task. An empty task means "end". Thread-safe.
class taskSlot {
 public:
  explicit taskSlot(int capacity) : capacity_(capacity) {}

  void put(std::function<void()> task);
  std::function<void()> take();

 private:
  const int capacity_;
  sync::Mutex mu_;
  sync::CondVar changed_{&mu_};
  bool full_ GUARDED_BY(mu_) = false;
  std::function<void()> task_ GUARDED_BY(mu_);
  uint64_t puts_ GUARDED_BY(mu_) = 0;
  uint64_t takes_ GUARDED_BY(mu_) = 0;
};

class goWorker final : public worker {
 public:
  explicit goWorker(Pool* pool) : pool_(pool), task_(taskSlotCapacity()) {}

  void finish() override { handOver(nullptr); }
  void inputFunc(std::function<void()> task) override { handOver(std::move(task)); }
  void inputParam(std::any) override {}  // not supported: the argument is dropped
  absl::Duration lastUsedTime() const override {
    return absl::Nanoseconds(lastUsed_.load(std::memory_order_relaxed));
  }
  // Starts the worker's thread, which holds the record until it ends. REQUIRES: the pool
  // counted this worker in running.
  void run() override;
  // Drops one hold on the record; the last one returns it to the pool's cache, after which
  // the caller must not touch it.
  void letGo();

  void setLastUsed(absl::Duration t) {
    lastUsed_.store(absl::ToInt64Nanoseconds(t), std::memory_order_relaxed);
  }

 private:
  // Puts task into the slot while holding the record: a worker that takes the task and ends
  // before the put has returned cannot have the record freed under it.
  void handOver(std::function<void()> task);

  Pool* const pool_;
  taskSlot task_;
  // Holders of the record: the worker's thread while it runs, and each hand-over in progress.
  std::atomic<int> holds_{0};
  std::atomic<int64_t> lastUsed_{0};  // nanoseconds on the pool's monotonic clock
};

}  // namespace dulm::workpool

#endif  // DULM_WORKPOOL_WORKER_H_
