#include "workpool/pool.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "workpool/worker.h"

namespace dulm::workpool {
namespace {

constexpr absl::Duration kDefaultExpiry = absl::Seconds(1);
constexpr absl::Duration kClockPeriod = absl::Milliseconds(500);
constexpr absl::Duration kReleasePoll = absl::Milliseconds(10);
// Records kept for reuse; beyond that, records of ended workers are freed.
constexpr size_t kMaxCachedWorkers = 4096;

absl::Status closedError() { return absl::FailedPreconditionError("this pool has been closed"); }

// The default text form of a task's exception.
std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown exception";
  }
}

// The next tick after tick on env's monotonic clock, skipping ticks missed while the caller
// was busy.
absl::Duration nextTick(env::Env& env, absl::Duration tick, absl::Duration period) {
  tick += period;
  const absl::Duration now = env.MonotonicNow();
  return tick < now ? now + period : tick;
}

}  // namespace

namespace internal {

void Stopper::stop() {
  sync::MutexLock hold(&mu_);
  stopped_ = true;
  cv_.SignalAll();
}

bool Stopper::waitUntil(env::Env& env, absl::Duration tick) {
  sync::MutexLock hold(&mu_);
  return env.AwaitFor(
      cv_,
      [this] {
        mu_.AssertHeld();  // AwaitFor calls it with the lock held
        return stopped_;
      },
      tick - env.MonotonicNow());
}

workerCache::~workerCache() {
  for (goWorker* w : free_) delete w;
}

goWorker* workerCache::Get() {
  {
    sync::MutexLock hold(&mu_);
    if (!free_.empty()) {
      goWorker* w = free_.back();
      free_.pop_back();
      return w;
    }
  }
  return new goWorker(pool_);
}

void workerCache::Put(goWorker* w) {
  {
    sync::MutexLock hold(&mu_);
    if (free_.size() < kMaxCachedWorkers) {
      free_.push_back(w);
      return;
    }
  }
  delete w;
}

}  // namespace internal

absl::StatusOr<std::unique_ptr<Pool>> NewPool(int size, std::vector<Option> setters) {
  const int capacity = size <= 0 ? -1 : size;
  Options options;
  for (const Option& set : setters) {
    if (set) set(options);
  }
  if (!options.DisablePurge) {
    if (options.ExpiryDuration < absl::ZeroDuration()) {
      return absl::InvalidArgumentError("invalid expiry for pool");
    }
    if (options.ExpiryDuration == absl::ZeroDuration()) options.ExpiryDuration = kDefaultExpiry;
  }
  if (!options.Logger) options.Logger = defaultLogger();
  if (options.PreAlloc && capacity == -1) {
    return absl::InvalidArgumentError("can not set up a negative capacity under PreAlloc mode");
  }
  std::unique_ptr<Pool> pool(new Pool(capacity, std::move(options)));
  sync::MutexLock hold(&pool->tasksMu_);
  pool->goPurge();
  pool->goTicktock();
  return pool;
}

Pool::Pool(int capacity, Options options)
    : capacity_(capacity),
      lock_(spinlock::NewSpinLock()),
      workers_(options.PreAlloc ? newWorkerQueue(queueType::loopQueue, capacity)
                                : newWorkerQueue(queueType::stack, 0)),
      workerCache_(this),
      options_(std::move(options)) {}

Pool::~Pool() {
  Release();
  {
    sync::MutexLock hold(&tasksMu_);
    if (purgeThread_.joinable()) purgeThread_.join();
    if (ticktockThread_.joinable()) ticktockThread_.join();
  }
  sync::MutexLock hold(&aliveMu_);
  while (alive_ != 0) aliveCv_.Wait();
}

int Pool::Free() const {
  const int cap = Cap();
  return cap == -1 ? -1 : cap - Running();
}

absl::Status Pool::Submit(std::function<void()> task) {
  // An empty task is how a worker is told to finish: handed over, it would end its worker.
  if (!task) return absl::InvalidArgumentError("empty task");
  if (IsClosed()) return closedError();
  absl::StatusOr<goWorker*> w = retrieveWorker();
  if (!w.ok()) return w.status();
  (*w)->inputFunc(std::move(task));
  return absl::OkStatus();
}

absl::StatusOr<goWorker*> Pool::retrieveWorker() {
  {
    spinlock::LockerHold hold(lock_.get());
    for (;;) {
      if (worker* idle = workers_->detach()) return static_cast<goWorker*>(idle);
      const int cap = Cap();
      if (cap == -1 || Running() < cap) {
        // Counted before the lock goes, so that submitters racing here cannot start more
        // workers than the capacity allows.
        addRunning(1);
        break;
      }
      if (options_.Nonblocking ||
          (options_.MaxBlockingTasks != 0 && Waiting() >= options_.MaxBlockingTasks)) {
        return absl::ResourceExhaustedError(kOverloadError);
      }
      // Looked at under the lock that Release takes to wake waiters, so no waiter misses it.
      if (IsClosed()) return closedError();
      addWaiting(1);
      cond_.wait(*lock_);
      addWaiting(-1);
      if (IsClosed()) return closedError();
    }
  }
  // A new worker, started without the lock.
  goWorker* w = workerCache_.Get();
  try {
    w->run();
  } catch (const std::system_error& e) {
    addRunning(-1);
    workerCache_.Put(w);
    notifyOne();
    return absl::ResourceExhaustedError(e.what());
  }
  return w;
}

bool Pool::revertWorker(goWorker* w) {
  const int cap = Cap();
  if (IsClosed()) return false;  // Release has woken every waiter already
  if (cap > 0 && Running() > cap) {
    notifyAll();
    return false;
  }
  w->setLastUsed(nowTime());
  spinlock::LockerHold hold(lock_.get());
  if (IsClosed() || !workers_->insert(w).ok()) return false;
  cond_.notify_one();
  return true;
}

void Pool::workerEnded(goWorker* w, std::exception_ptr failure, const std::string& trace) {
  addRunning(-1);
  w->letGo();  // a hand-over still returning keeps the record until it has
  if (failure) {
    bool reported = false;
    if (options_.PanicHandler) {
      // A handler that throws in turn must not take the process down: the logger reports.
      try {
        options_.PanicHandler(failure);
        reported = true;
      } catch (...) {
      }
    }
    if (!reported) {
      options_.Logger->Printf("worker exits from panic: %v\n%s\n", {describe(failure), trace});
    }
  }
  // Once the pool is closed no waiter needs the wake: Release wakes every waiter after closing,
  // and a waiter looks at the state under the lock before it waits. Skipping it keeps the
  // workers that Release finishes one by one from contending for the lock Release holds.
  if (!IsClosed()) notifyOne();
  // The last use of the pool by this thread.
  sync::MutexLock hold(&aliveMu_);
  alive_--;
  aliveCv_.SignalAll();
}

// Wakes are sent under the lock, so that a submitter between its capacity test and its wait
// cannot miss them.
void Pool::notifyOne() {
  spinlock::LockerHold hold(lock_.get());
  cond_.notify_one();
}

void Pool::notifyAll() {
  spinlock::LockerHold hold(lock_.get());
  cond_.notify_all();
}

// REQUIRES: tasksMu_ is held.
void Pool::goPurge() {
  if (options_.DisablePurge) return;
  if (purgeThread_.joinable()) purgeThread_.join();  // stopped by Release already
  stopPurge_ = std::make_shared<internal::Stopper>();
  try {
    purgeThread_ = std::thread(&Pool::purgeStaleWorkers, this, stopPurge_);
  } catch (const std::system_error&) {
    purgeDone_.store(1);  // no thread to be had (a process limit): idle workers stay
  }
}

void Pool::purgeStaleWorkers(std::shared_ptr<internal::Stopper> stop) {
  const absl::Duration expiry = options_.ExpiryDuration;
  env::Env& env = *options_.Env;
  absl::Duration tick = env.MonotonicNow() + expiry;
  while (!stop->waitUntil(env, tick)) {
    tick = nextTick(env, tick, expiry);
    if (IsClosed()) break;
    const std::vector<worker*>* stale;
    bool dormant;
    {
      spinlock::LockerHold hold(lock_.get());
      // The list stays ours until the next refresh, which only this task makes.
      stale = &workers_->refresh(env.MonotonicNow(), expiry);
      const int n = Running();
      dormant = n == 0 || n == static_cast<int>(stale->size());
    }
    for (worker* w : *stale) w->finish();
    if (dormant && Waiting() > 0) notifyAll();
  }
  purgeDone_.store(1);
}

// REQUIRES: tasksMu_ is held.
void Pool::goTicktock() {
  now_.store(absl::ToInt64Nanoseconds(options_.Env->MonotonicNow()));
  if (ticktockThread_.joinable()) ticktockThread_.join();  // stopped by Release already
  stopTicktock_ = std::make_shared<internal::Stopper>();
  try {
    ticktockThread_ = std::thread(&Pool::ticktock, this, stopTicktock_);
  } catch (const std::system_error&) {
    ticktockDone_.store(1);  // no thread to be had (a process limit): the clock is not renewed
  }
}

void Pool::ticktock(std::shared_ptr<internal::Stopper> stop) {
  env::Env& env = *options_.Env;
  absl::Duration tick = env.MonotonicNow() + kClockPeriod;
  while (!stop->waitUntil(env, tick)) {
    tick = nextTick(env, tick, kClockPeriod);
    if (IsClosed()) break;
    now_.store(absl::ToInt64Nanoseconds(env.MonotonicNow()));
  }
  ticktockDone_.store(1);
}

void Pool::Tune(int size) {
  const int cap = Cap();
  if (cap == -1 || size <= 0 || size == cap || options_.PreAlloc) return;
  capacity_.store(size);
  if (size > cap) {
    if (size - cap == 1) {
      notifyOne();
    } else {
      notifyAll();
    }
  }
}

void Pool::Release() {
  int32_t open = kOpened;
  if (!state_.compare_exchange_strong(open, kClosed)) return;
  {
    sync::MutexLock hold(&tasksMu_);
    if (stopPurge_) {
      stopPurge_->stop();
      stopPurge_.reset();
    }
    if (stopTicktock_) {
      stopTicktock_->stop();
      stopTicktock_.reset();
    }
  }
  spinlock::LockerHold hold(lock_.get());
  workers_->reset();
  cond_.notify_all();
}

absl::Status Pool::ReleaseTimeout(absl::Duration timeout) {
  {
    sync::MutexLock hold(&tasksMu_);
    if (IsClosed() || (!options_.DisablePurge && !stopPurge_) || !stopTicktock_) {
      return closedError();
    }
  }
  Release();
  auto ended = [this] {
    return Running() == 0 && (options_.DisablePurge || purgeDone_.load() == 1) &&
           ticktockDone_.load() == 1;
  };
  env::Env& env = *options_.Env;
  const absl::Duration deadline = env.MonotonicNow() + timeout;
  // Nothing signals the end: the wait looks again every kReleasePoll (a test's clock, which
  // moves only when told, looks at ended() in between).
  sync::Mutex mu;
  sync::CondVar unsignalled(&mu);
  sync::MutexLock hold(&mu);
  while (env.MonotonicNow() < deadline) {
    if (ended()) return absl::OkStatus();
    (void)env.AwaitFor(unsignalled, ended, std::min(kReleasePoll, deadline - env.MonotonicNow()));
  }
  return absl::DeadlineExceededError("operation timed out");
}

void Pool::Reboot() {
  int32_t closed = kClosed;
  if (!state_.compare_exchange_strong(closed, kOpened)) return;
  sync::MutexLock hold(&tasksMu_);
  purgeDone_.store(0);
  goPurge();
  ticktockDone_.store(0);
  goTicktock();
}

}  // namespace dulm::workpool
