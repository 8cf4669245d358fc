// Pool: a bounded set of reusable workers that run submitted tasks.
//
// Submit hands a task to an idle worker or starts a new one; at the bound it waits for a worker
// (or fails, with Nonblocking or MaxBlockingTasks). Workers idle for the expiry time are retired
// by a purge task; a coarse clock task renews the pool's idea of "now" every 500 ms. Both
// run on the monotonic clock of the pool's Env (WithEnv). A task that
// throws ends only its worker; the exception is reported through PanicHandler or the Logger.
//
// Errors: "empty task", "this pool has been closed", the overload error, "invalid expiry for pool",
// "can not set up a negative capacity under PreAlloc mode", "operation timed out".
//
// Thread-safe. Destroying a pool releases it and waits until its workers have ended, so it must
// not be destroyed from one of its own tasks.
#ifndef DULM_WORKPOOL_POOL_H_
#define DULM_WORKPOOL_POOL_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "platform/sync/mutex.h"
#include "spinlock/spinlock.h"
#include "workpool/options.h"
#include "workpool/worker_queue.h"

namespace dulm::workpool {

class goWorker;
class Pool;

// The text of the error given when no worker can be had without waiting.
inline constexpr char kOverloadError[] =
    "too many tasks are blocked on submit or the non-blocking option is set";

namespace internal {

// A stop switch with a ticker: the purge and clock tasks wait on it between ticks.
class Stopper {
 public:
  void stop();
  // Waits until env's monotonic clock reads `tick` or until stopped; true when stopped.
  bool waitUntil(env::Env& env, absl::Duration tick);

 private:
  sync::Mutex mu_;
  sync::CondVar cv_{&mu_};
  bool stopped_ GUARDED_BY(mu_) = false;
};

// A free list of worker records; Get gives a cached record or a new one.
class workerCache {
 public:
  explicit workerCache(Pool* pool) : pool_(pool) {}
  ~workerCache();
  goWorker* Get();
  // May drop (delete) the record. REQUIRES: nothing holds w any more (goWorker::letGo).
  void Put(goWorker* w);

 private:
  Pool* const pool_;
  sync::Mutex mu_;
  std::vector<goWorker*> free_ GUARDED_BY(mu_);
};

}  // namespace internal

class Pool {
 public:
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // Runs task on a worker. Fails with "empty task" for an empty function, with "this pool has
  // been closed", or with the overload error when no worker can be had and the pool may not wait.
  [[nodiscard]] absl::Status Submit(std::function<void()> task);

  int Running() const { return running_.load(); }
  int Waiting() const { return waiting_.load(); }
  int Cap() const { return capacity_.load(); }
  // -1 without a limit, else capacity minus running.
  int Free() const;
  bool IsClosed() const { return state_.load() == kClosed; }

  // Sets a new capacity; no effect without a limit, with PreAlloc, or for size <= 0.
  void Tune(int size);
  // Closes the pool: idle workers end now, busy ones when their task is over.
  void Release();
  // Release, then wait until every worker and the pool's own tasks have ended.
  [[nodiscard]] absl::Status ReleaseTimeout(absl::Duration timeout);
  // Opens a closed pool again with new purge and clock tasks.
  void Reboot();

 private:
  friend class goWorker;
  friend absl::StatusOr<std::unique_ptr<Pool>> NewPool(int size, std::vector<Option> options);

  static constexpr int32_t kOpened = 0;
  static constexpr int32_t kClosed = 1;

  Pool(int capacity, Options options);

  absl::StatusOr<goWorker*> retrieveWorker();
  bool revertWorker(goWorker* w);
  void workerEnded(goWorker* w, std::exception_ptr failure, const std::string& trace);
  void goPurge() EXCLUSIVE_LOCKS_REQUIRED(tasksMu_);
  void purgeStaleWorkers(std::shared_ptr<internal::Stopper> stop);
  void goTicktock() EXCLUSIVE_LOCKS_REQUIRED(tasksMu_);
  void ticktock(std::shared_ptr<internal::Stopper> stop);
  // The coarse clock: a reading of the Env's monotonic clock, up to 500 ms old.
  absl::Duration nowTime() const { return absl::Nanoseconds(now_.load()); }
  void addRunning(int delta) { running_.fetch_add(delta); }
  void addWaiting(int delta) { waiting_.fetch_add(delta); }
  void notifyOne();
  void notifyAll();

  std::atomic<int32_t> capacity_;
  std::atomic<int32_t> running_{0};
  const std::unique_ptr<spinlock::Locker> lock_;
  const std::unique_ptr<workerQueue> workers_ PT_GUARDED_BY(lock_);  // the idle workers
  std::atomic<int32_t> state_{kOpened};
  std::condition_variable_any cond_;  // waits on *lock_
  internal::workerCache workerCache_;
  std::atomic<int32_t> waiting_{0};
  std::atomic<int32_t> purgeDone_{0};
  std::atomic<int32_t> ticktockDone_{0};
  std::atomic<int64_t> now_{0};  // monotonic nanoseconds, renewed every 500 ms
  const Options options_;

  // The purge and clock tasks.
  sync::Mutex tasksMu_;
  std::shared_ptr<internal::Stopper> stopPurge_ GUARDED_BY(tasksMu_);
  std::shared_ptr<internal::Stopper> stopTicktock_ GUARDED_BY(tasksMu_);
  std::thread purgeThread_ GUARDED_BY(tasksMu_);
  std::thread ticktockThread_ GUARDED_BY(tasksMu_);

  // Worker threads alive, down to the last statement that touches the pool.
  sync::Mutex aliveMu_;
  sync::CondVar aliveCv_{&aliveMu_};
  int alive_ GUARDED_BY(aliveMu_) = 0;
};

// A new pool of at most size workers (no limit when size <= 0), with the setters applied in
// order. Fails with "invalid expiry for pool" or
// "can not set up a negative capacity under PreAlloc mode".
absl::StatusOr<std::unique_ptr<Pool>> NewPool(int size, std::vector<Option> options = {});

}  // namespace dulm::workpool

#endif  // DULM_WORKPOOL_POOL_H_
