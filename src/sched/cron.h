// The scheduler engine: named entries, each a schedule and a job, run when they come due.
//
// Start here. Make a scheduler with New, start it with Start, add jobs with AddFunc or
// AddHandlerFunc ("@every 5s", "0 9 * * 1-5", "TZ=UTC @daily"; see parser.h for the texts).
// One run-loop task on the default worker pool owns the timing: it sleeps until the earliest
// next run, hands each due job to the pool, and takes additions, changes, removals and stop
// requests from four bounded queues.
//
//   std::unique_ptr<sched::Cron> cron = sched::New();   // no options in this system
//   cron->Start();
//   cron->AddFunc("@every 5s", [] { ... });
//
// The default pool (workpool::InitDefaultPool) must exist before Start, Stop or HandlerReset.
//
// Thread safety: every Cron operation is thread-safe. The list of entries and every field of
// an entry are guarded by one lock of the scheduler; the run loop takes it only while it works
// on the list, never while it waits. Entries returns copies made under that lock. An Entry
// reference handed out by AddJob and friends may be kept, passed to Remove or updated with
// Update, but its fields change while the scheduler runs: read them through the copies that
// Entries and Entry give.
#ifndef DULM_SCHED_CRON_H_
#define DULM_SCHED_CRON_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "platform/env/env.h"
#include "platform/sync/mutex.h"
#include "sched/chain.h"
#include "sched/logger.h"
#include "sched/parser.h"
#include "sched/schedule.h"

namespace dulm::sched {

class Cron;

using EntryID = int32_t;

// What Update may change: a schedule text (or, when it does not parse, a new name), an ID,
// a new function or a new job.
using UpdateValue =
    std::variant<std::string, EntryID, std::function<void()>, std::shared_ptr<Job>>;

struct Entry : std::enable_shared_from_this<Entry> {
  Cron* c = nullptr;
  EntryID ID = 0;
  std::string Name;
  std::shared_ptr<::dulm::sched::Schedule> Schedule;
  ZonedTime Next;  // zero: not computed yet, or never
  ZonedTime Prev;  // the scheduled time of the last run; zero before the first
  std::shared_ptr<::dulm::sched::Job> WrappedJob;  // the job inside the chain's wrappers: what runs
  std::shared_ptr<::dulm::sched::Job> Job;         // the job as added

  bool Valid() const { return ID != 0; }

  // Applies values in order: a text that parses becomes the schedule (and the running
  // scheduler recomputes the next time), any other text the name; an EntryID the ID; a
  // function or a job replaces the job, wrapped anew by the scheduler's chain. On an entry
  // the scheduler holds (not a copy from Entries) the change is made under its lock.
  // REQUIRES: the owning scheduler is alive.
  void Update(std::vector<UpdateValue> values);
};

// A one-time completion signal. Thread-safe.
class Signal {
 public:
  void Notify();
  bool HasBeenNotified() const;
  void WaitForNotification() const;
  // Whether the signal completed within timeout.
  bool WaitForNotificationWithTimeout(absl::Duration timeout) const;

 private:
  mutable sync::Mutex mu_;
  mutable sync::CondVar cv_{&mu_};
  bool notified_ GUARDED_BY(mu_) = false;
};

// Receives a new scheduler before it is shared and may change its settings.
using CronOption = std::function<void(Cron&)>;

// A new stopped scheduler: local time zone, defaultParser, stdoutLogger, no wrappers,
// Env::Default()'s clock; then the options in order.
std::unique_ptr<Cron> New(std::vector<CronOption> opts = {});

CronOption WithLocation(absl::TimeZone location);
CronOption WithParser(std::shared_ptr<const ScheduleParser> parser);
CronOption WithChain(std::vector<JobWrapper> wrappers);
CronOption WithLogger(std::shared_ptr<Logger> logger);
// The Env whose clock the scheduler reads and waits on (not owned, never null; it must outlive
// the scheduler).
CronOption WithEnv(env::Env* env);

class Cron {
 public:
  // Stops the scheduler and waits until its run loop, the jobs it handed out and its other
  // pool tasks have ended. Must not run on one of its own jobs.
  ~Cron();
  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;

  // Adds cmd under a fresh version-1 UUID name. Null when spec does not parse.
  std::shared_ptr<sched::Entry> AddFunc(absl::string_view spec, std::function<void()> cmd);
  // Adds cmd under name; an entry of that name already present is returned unchanged. Null
  // when spec does not parse.
  std::shared_ptr<sched::Entry> AddHandlerFuncSync(const std::string& name,
                                                   absl::string_view spec,
                                                   std::function<void()> cmd);
  void AddHandlerFunc(const std::string& name, absl::string_view spec, std::function<void()> cmd);
  // The entry of that name if there is one (nothing is added and no ID is used), otherwise a
  // new entry with the next ID (1, 2, 3, ...).
  std::shared_ptr<sched::Entry> AddJob(std::shared_ptr<Schedule> schedule, const std::string& name,
                                       std::function<void()> cmd);

  // Hands the Update of the first entry named name to the pool; nothing when there is none.
  void HandlerReset(absl::string_view name, std::vector<UpdateValue> values);

  // A copy of the first entry with that ID, or that name, made under the lock as Entries makes
  // them; nothing when there is none.
  std::optional<sched::Entry> Entry(EntryID id) const;
  std::optional<sched::Entry> Entry(absl::string_view name) const;
  // Copies of the entries, in the run loop's order (by next time while it runs).
  std::vector<sched::Entry> Entries() const;
  absl::TimeZone Location() const { return location_; }
  // The Env whose clock the scheduler runs on.
  env::Env* env() const { return env_; }

  // Drops every entry with that ID; that name; or that ID and name.
  void Remove(EntryID id);
  void Remove(absl::string_view name);
  void Remove(const sched::Entry& entry);

  // Starts the run loop on the default pool; nothing when running.
  void Start();
  // Runs the loop in the calling task until a Stop; returns at once when already running.
  void Run();
  // Asks the loop to stop (when running) and returns a signal that completes once every job
  // handed to the pool so far has finished.
  std::shared_ptr<Signal> Stop();

 private:
  friend std::unique_ptr<Cron> New(std::vector<CronOption>);
  friend CronOption WithLocation(absl::TimeZone);
  friend CronOption WithParser(std::shared_ptr<const ScheduleParser>);
  friend CronOption WithChain(std::vector<JobWrapper>);
  friend CronOption WithLogger(std::shared_ptr<Logger>);
  friend CronOption WithEnv(env::Env*);
  friend struct sched::Entry;

  struct ByIDAndName {
    EntryID id;
    std::string name;
  };
  using RemovalKey = std::variant<EntryID, std::string, ByIDAndName>;
  struct StopRequest {};

  // Counts tasks in flight; can be waited on until none is left.
  class TaskCounter {
   public:
    void Add() {
      sync::MutexLock l(&mu_);
      ++n_;
    }
    void Done() {
      sync::MutexLock l(&mu_);
      if (--n_ == 0) cv_.SignalAll();
    }
    void WaitZero() {
      sync::MutexLock l(&mu_);
      while (n_ != 0) cv_.Wait();
    }

   private:
    sync::Mutex mu_;
    sync::CondVar cv_{&mu_};
    int n_ GUARDED_BY(mu_) = 0;
  };

  // What the run loop woke for.
  struct Event {
    enum Kind { kTimer, kAdd, kChange, kStop, kRemove } kind = kTimer;
    std::shared_ptr<sched::Entry> entry;  // kAdd, kChange
    RemovalKey key;                       // kRemove
  };

  Cron();

  void run();
  // Waits for an item on a queue, or until `deadline` on the Env's monotonic clock (then a
  // kTimer event).
  Event awaitEvent(absl::Duration deadline);
  void startJob(std::shared_ptr<sched::Job> job);
  ZonedTime now() const { return ZonedTime{env_->Now(), location_}; }
  void removeEntry(const RemovalKey& key) EXCLUSIVE_LOCKS_REQUIRED(entriesMu_);
  // The held entry of that name, or null.
  std::shared_ptr<sched::Entry> held(absl::string_view name) const LOCKS_EXCLUDED(entriesMu_);
  void removeKey(RemovalKey key);
  // REQUIRES: running_; blocks while that queue is full, releasing queueMu_ meanwhile.
  template <typename Queue, typename Item>
  void send(Queue& queue, Item item) EXCLUSIVE_LOCKS_REQUIRED(runningMu_, queueMu_);
  void sendAdd(std::shared_ptr<sched::Entry> e) EXCLUSIVE_LOCKS_REQUIRED(runningMu_);
  void sendChange(std::shared_ptr<sched::Entry> e) EXCLUSIVE_LOCKS_REQUIRED(runningMu_);
  void sendRemove(RemovalKey key) EXCLUSIVE_LOCKS_REQUIRED(runningMu_);
  void sendStop() EXCLUSIVE_LOCKS_REQUIRED(runningMu_);
  void waitLoopEnded() LOCKS_EXCLUDED(queueMu_);
  // Marks the loop running once any stopped loop has ended; false when it already runs.
  bool beginLoop() EXCLUSIVE_LOCKS_REQUIRED(runningMu_) LOCKS_EXCLUDED(queueMu_);

  // Settings: set by New and its options, constant afterwards.
  Chain chain_;
  std::shared_ptr<Logger> logger_;
  absl::TimeZone location_;
  std::shared_ptr<const ScheduleParser> parser_;
  env::Env* env_;

  // Lock order: runningMu_, then entriesMu_, then queueMu_.
  sync::Mutex runningMu_;
  bool running_ GUARDED_BY(runningMu_) = false;
  EntryID nextID_ GUARDED_BY(runningMu_) = 0;

  // Guards the list and every field of the entries in it.
  mutable sync::Mutex entriesMu_;
  std::vector<std::shared_ptr<sched::Entry>> entries_ GUARDED_BY(entriesMu_);

  // The loop's four queues. Items carry a sequence number so the loop takes them in the order
  // they were sent.
  sync::Mutex queueMu_;
  sync::CondVar queueCv_{&queueMu_};  // signalled on every change under queueMu_
  uint64_t seq_ GUARDED_BY(queueMu_) = 0;
  std::deque<std::pair<uint64_t, std::shared_ptr<sched::Entry>>> add_ GUARDED_BY(queueMu_);
  std::deque<std::pair<uint64_t, std::shared_ptr<sched::Entry>>> change_ GUARDED_BY(queueMu_);
  std::deque<std::pair<uint64_t, RemovalKey>> remove_ GUARDED_BY(queueMu_);
  std::deque<std::pair<uint64_t, StopRequest>> stop_ GUARDED_BY(queueMu_);
  bool loopActive_ GUARDED_BY(queueMu_) = false;  // a run loop is started and not ended

  TaskCounter jobWaiter_;  // job hand-offs until their runs end
  TaskCounter tasks_;      // every pool task that uses this scheduler, the loop included
};

}  // namespace dulm::sched

#endif  // DULM_SCHED_CRON_H_
