#include "sched/cron.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "absl/strings/str_cat.h"
#include "sched/everydelay.h"
#include "sched/oncedelay.h"
#include "sched/spec.h"
#include "workpool/workpool.h"

namespace dulm::sched {
namespace {

constexpr size_t kQueueCapacity = 20;
constexpr absl::Duration kIdleWait = absl::Hours(100000);  // when nothing is due

// A fresh time-based (version 1) UUID in lower-case canonical form.
std::string newName() {
  uuid_t u;
  uuid_generate_time(u);
  char text[37];
  uuid_unparse_lower(u, text);
  return text;
}

// An entry without a next time is never less than another; every entry is less than one
// without; otherwise the earlier next time comes first.
bool byTime(const std::shared_ptr<Entry>& a, const std::shared_ptr<Entry>& b) {
  if (a->Next.IsZero()) return false;
  if (b->Next.IsZero()) return true;
  return a->Next < b->Next;
}

std::string describe(Schedule* s) {
  if (auto* every = dynamic_cast<ConstantDelaySchedule*>(s)) {
    return absl::StrCat("every ", absl::FormatDuration(every->Delay));
  }
  if (auto* once = dynamic_cast<OnceDelaySchedule*>(s)) {
    return absl::StrCat("once ", absl::FormatDuration(once->Delay), once->done ? " (spent)" : "");
  }
  if (auto* spec = dynamic_cast<SpecSchedule*>(s)) return absl::StrCat("spec in ", spec->Location.name());
  return "schedule";
}

}  // namespace

// ---- construction and options

Cron::Cron()
    : logger_(stdoutLogger()),
      location_(absl::LocalTimeZone()),
      parser_(std::shared_ptr<const ScheduleParser>(&defaultParser, [](const ScheduleParser*) {})),
      env_(env::Env::Default()) {}

std::unique_ptr<Cron> New(std::vector<CronOption> opts) {
  std::unique_ptr<Cron> c(new Cron());
  for (CronOption& opt : opts) {
    if (opt) opt(*c);
  }
  return c;
}

CronOption WithLocation(absl::TimeZone location) {
  return [location](Cron& c) { c.location_ = location; };
}
CronOption WithParser(std::shared_ptr<const ScheduleParser> parser) {
  return [parser](Cron& c) { c.parser_ = parser; };
}
CronOption WithChain(std::vector<JobWrapper> wrappers) {
  return [wrappers](Cron& c) { c.chain_.wrappers = wrappers; };
}
CronOption WithLogger(std::shared_ptr<Logger> logger) {
  return [logger](Cron& c) { c.logger_ = logger; };
}
CronOption WithEnv(env::Env* env) {
  return [env](Cron& c) { c.env_ = env; };
}

Cron::~Cron() {
  (void)Stop();  // the signal is not needed: we wait for every task below
  tasks_.WaitZero();
}

// ---- adding

std::shared_ptr<Entry> Cron::AddJob(std::shared_ptr<Schedule> schedule, const std::string& name,
                                    std::function<void()> cmd) {
  sync::MutexLock running(&runningMu_);
  std::shared_ptr<sched::Entry> e;
  {
    sync::MutexLock entries(&entriesMu_);
    for (const auto& x : entries_) {
      if (x->Name == name) return x;
    }
    e = std::make_shared<sched::Entry>();
    e->c = this;
    e->ID = ++nextID_;
    e->Name = name;
    e->Schedule = std::move(schedule);
    e->Job = std::make_shared<FuncJob>(name, std::move(cmd));
    e->WrappedJob = chain_.Then(e->Job);
    // The entry joins the list at once, so that lookups and removals see it in the order of
    // the calls; while running, the loop computes its next time when it takes the addition.
    entries_.push_back(e);
  }
  if (running_) sendAdd(e);
  return e;
}

std::shared_ptr<Entry> Cron::AddFunc(absl::string_view spec, std::function<void()> cmd) {
  absl::StatusOr<std::shared_ptr<Schedule>> schedule = parser_->Parse(spec);
  if (!schedule.ok()) return nullptr;
  return AddJob(*std::move(schedule), newName(), std::move(cmd));
}

std::shared_ptr<Entry> Cron::AddHandlerFuncSync(const std::string& name, absl::string_view spec,
                                                std::function<void()> cmd) {
  absl::StatusOr<std::shared_ptr<Schedule>> schedule = parser_->Parse(spec);
  if (!schedule.ok()) return nullptr;
  return AddJob(*std::move(schedule), name, std::move(cmd));
}

void Cron::AddHandlerFunc(const std::string& name, absl::string_view spec,
                          std::function<void()> cmd) {
  (void)AddHandlerFuncSync(name, spec, std::move(cmd));
}

// ---- changing

void Cron::HandlerReset(absl::string_view name, std::vector<UpdateValue> values) {
  sync::MutexLock running(&runningMu_);
  std::shared_ptr<sched::Entry> e = held(name);
  if (e == nullptr) return;
  tasks_.Add();
  absl::Status s = workpool::Submit([this, e, values = std::move(values)]() mutable {
    e->Update(std::move(values));
    tasks_.Done();
  });
  if (!s.ok()) tasks_.Done();  // the update is dropped, like any failed hand-off
}

void Entry::Update(std::vector<UpdateValue> values) {
  Cron* owner = c;
  if (owner == nullptr) return;
  sync::MutexLock running(&owner->runningMu_);
  bool changed = false;
  {
    sync::MutexLock entries(&owner->entriesMu_);
    for (UpdateValue& v : values) {
      if (auto* text = std::get_if<std::string>(&v)) {
        absl::StatusOr<std::shared_ptr<sched::Schedule>> s = owner->parser_->Parse(*text);
        if (s.ok()) {
          Schedule = *std::move(s);
          changed = true;
        } else {
          Name = std::move(*text);
        }
      } else if (auto* id = std::get_if<EntryID>(&v)) {
        ID = *id;
      } else if (auto* f = std::get_if<std::function<void()>>(&v)) {
        Job = std::make_shared<FuncJob>(Name, std::move(*f));
        WrappedJob = owner->chain_.Then(Job);
      } else if (auto* j = std::get_if<std::shared_ptr<sched::Job>>(&v)) {
        if (*j == nullptr) continue;
        Job = std::move(*j);
        WrappedJob = owner->chain_.Then(Job);
      }
    }
  }
  // Copies from Entries have no owner of their own; only held entries go to the loop.
  std::shared_ptr<sched::Entry> self = weak_from_this().lock();
  if (changed && owner->running_ && self != nullptr) owner->sendChange(std::move(self));
}

// ---- reading

std::optional<Entry> Cron::Entry(EntryID id) const {
  sync::MutexLock entries(&entriesMu_);
  for (const auto& e : entries_) {
    if (e->ID == id) return *e;
  }
  return std::nullopt;
}

std::optional<Entry> Cron::Entry(absl::string_view name) const {
  sync::MutexLock entries(&entriesMu_);
  for (const auto& e : entries_) {
    if (e->Name == name) return *e;
  }
  return std::nullopt;
}

std::shared_ptr<Entry> Cron::held(absl::string_view name) const {
  sync::MutexLock entries(&entriesMu_);
  for (const auto& e : entries_) {
    if (e->Name == name) return e;
  }
  return nullptr;
}

std::vector<Entry> Cron::Entries() const {
  sync::MutexLock entries(&entriesMu_);
  std::vector<sched::Entry> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(*e);
  return out;
}

// ---- removing

void Cron::Remove(EntryID id) { removeKey(id); }
void Cron::Remove(absl::string_view name) { removeKey(std::string(name)); }
void Cron::Remove(const sched::Entry& entry) { removeKey(ByIDAndName{entry.ID, entry.Name}); }

void Cron::removeKey(RemovalKey key) {
  sync::MutexLock running(&runningMu_);
  {
    sync::MutexLock entries(&entriesMu_);
    removeEntry(key);
  }
  // The loop re-arms its timer for the new first entry.
  if (running_) sendRemove(std::move(key));
}

void Cron::removeEntry(const RemovalKey& key) {
  auto matches = [&key](const sched::Entry& e) {
    if (const auto* id = std::get_if<EntryID>(&key)) return e.ID == *id;
    if (const auto* name = std::get_if<std::string>(&key)) return e.Name == *name;
    const auto& both = std::get<ByIDAndName>(key);
    return e.ID == both.id && e.Name == both.name;
  };
  std::vector<std::shared_ptr<sched::Entry>> kept;
  kept.reserve(entries_.size());
  for (auto& e : entries_) {
    if (!matches(*e)) kept.push_back(std::move(e));
  }
  entries_ = std::move(kept);
}

// ---- starting and stopping

void Cron::waitLoopEnded() {
  sync::MutexLock q(&queueMu_);
  while (loopActive_) queueCv_.Wait();
}

void Signal::Notify() {
  sync::MutexLock l(&mu_);
  notified_ = true;
  cv_.SignalAll();
}

bool Signal::HasBeenNotified() const {
  sync::MutexLock l(&mu_);
  return notified_;
}

void Signal::WaitForNotification() const {
  sync::MutexLock l(&mu_);
  while (!notified_) cv_.Wait();
}

bool Signal::WaitForNotificationWithTimeout(absl::Duration timeout) const {
  sync::MutexLock l(&mu_);
  return env::Env::Default()->AwaitFor(
      cv_,
      [this] {
        mu_.AssertHeld();
        return notified_;
      },
      timeout);
}

bool Cron::beginLoop() {
  if (running_) return false;
  // A loop that was asked to stop may not have ended yet; two loops never run at once.
  waitLoopEnded();
  sync::MutexLock q(&queueMu_);
  loopActive_ = true;
  running_ = true;
  return true;
}

void Cron::Start() {
  sync::MutexLock running(&runningMu_);
  if (!beginLoop()) return;
  tasks_.Add();
  absl::Status s = workpool::Submit([this] {
    run();
    tasks_.Done();
  });
  if (!s.ok()) {
    // No loop: stay stopped rather than look running.
    running_ = false;
    {
      sync::MutexLock q(&queueMu_);
      loopActive_ = false;
      queueCv_.SignalAll();
    }
    tasks_.Done();
  }
}

void Cron::Run() {
  {
    sync::MutexLock running(&runningMu_);
    if (!beginLoop()) return;
  }
  tasks_.Add();
  run();
  tasks_.Done();
}

std::shared_ptr<Signal> Cron::Stop() {
  sync::MutexLock running(&runningMu_);
  if (running_) {
    sendStop();
    running_ = false;
  }
  auto done = std::make_shared<Signal>();
  tasks_.Add();
  auto wait = [this, done] {
    jobWaiter_.WaitZero();
    done->Notify();
    tasks_.Done();
  };
  if (!workpool::Submit(wait).ok()) std::thread(wait).detach();  // the signal must complete
  return done;
}

// ---- the queues

// A sender waits only while kQueueCapacity items already wait in its queue.
template <typename Queue, typename Item>
void Cron::send(Queue& queue, Item item) {
  while (queue.size() >= kQueueCapacity) queueCv_.Wait();
  queue.emplace_back(seq_++, std::move(item));
  queueCv_.SignalAll();
}

void Cron::sendAdd(std::shared_ptr<sched::Entry> e) {
  sync::MutexLock q(&queueMu_);
  send(add_, std::move(e));
}
void Cron::sendChange(std::shared_ptr<sched::Entry> e) {
  sync::MutexLock q(&queueMu_);
  send(change_, std::move(e));
}
void Cron::sendRemove(RemovalKey key) {
  sync::MutexLock q(&queueMu_);
  send(remove_, std::move(key));
}
void Cron::sendStop() {
  sync::MutexLock q(&queueMu_);
  send(stop_, StopRequest{});
}

Cron::Event Cron::awaitEvent(absl::Duration deadline) {
  sync::MutexLock q(&queueMu_);
  const absl::Duration timeout = std::max(absl::ZeroDuration(), deadline - env_->MonotonicNow());
  auto ready = [this] {
    queueMu_.AssertHeld();  // AwaitUntil calls it with the lock held
    return !add_.empty() || !change_.empty() || !remove_.empty() || !stop_.empty();
  };
  // A due timer goes first: it fires at most once per pass, so neither side starves.
  if (!env_->AwaitFor(queueCv_, ready, timeout) || env_->MonotonicNow() >= deadline) {
    return Event{};
  }
  // The oldest item of the four queues.
  uint64_t best = UINT64_MAX;
  Event::Kind kind = Event::kTimer;
  if (!add_.empty() && add_.front().first < best) best = add_.front().first, kind = Event::kAdd;
  if (!change_.empty() && change_.front().first < best) best = change_.front().first, kind = Event::kChange;
  if (!remove_.empty() && remove_.front().first < best) best = remove_.front().first, kind = Event::kRemove;
  if (!stop_.empty() && stop_.front().first < best) best = stop_.front().first, kind = Event::kStop;
  Event ev;
  ev.kind = kind;
  switch (kind) {
    case Event::kAdd:
      ev.entry = std::move(add_.front().second);
      add_.pop_front();
      break;
    case Event::kChange:
      ev.entry = std::move(change_.front().second);
      change_.pop_front();
      break;
    case Event::kRemove:
      ev.key = std::move(remove_.front().second);
      remove_.pop_front();
      break;
    case Event::kStop:
      stop_.pop_front();
      break;
    case Event::kTimer:
      break;
  }
  queueCv_.SignalAll();  // room for a waiting sender
  return ev;
}

// ---- the run loop

void Cron::startJob(std::shared_ptr<sched::Job> job) {
  jobWaiter_.Add();
  tasks_.Add();
  absl::Status s = workpool::Submit([this, job = std::move(job)] {
    job->Run();
    jobWaiter_.Done();
    tasks_.Done();
  });
  if (!s.ok()) {  // the job does not run; the loop goes on
    jobWaiter_.Done();
    tasks_.Done();
  }
}

void Cron::run() {
  logger_->Infof("start", {});
  ZonedTime now = this->now();
  absl::Duration read_at = env_->MonotonicNow();  // when `now` was read, on the monotonic clock
  {
    sync::MutexLock entries(&entriesMu_);
    for (auto& e : entries_) {
      e->Next = e->Schedule->Next(now);
      logger_->Infof("schedule", {"now", now, "entry", int64_t{e->ID}, "next", e->Next});
    }
  }

  for (;;) {
    // The timer runs from the loop's last reading of the wall clock to the first next time;
    // it is measured on the monotonic clock from that reading (not from the wait's start, which
    // comes later), and the wake reads the wall clock again.
    absl::Duration deadline;
    {
      sync::MutexLock entries(&entriesMu_);
      std::sort(entries_.begin(), entries_.end(), byTime);
      deadline = read_at + (entries_.empty() || entries_.front()->Next.IsZero()
                                ? kIdleWait
                                : entries_.front()->Next.instant - now.instant);
    }

    Event ev = awaitEvent(deadline);
    switch (ev.kind) {
      case Event::kTimer: {
        now = this->now();
        read_at = env_->MonotonicNow();
        logger_->Infof("wake", {"now", now});
        std::vector<std::shared_ptr<sched::Job>> due;
        {
          sync::MutexLock entries(&entriesMu_);
          for (size_t i = 0; i < entries_.size(); ++i) {
            sched::Entry& e = *entries_[i];
            if (e.Next.IsZero() || now < e.Next) break;
            due.push_back(e.WrappedJob);
            e.Prev = e.Next;
            e.Next = e.Schedule->Next(now);
            logger_->Infof("run", {"now", now, "entry", e.Name, "next", e.Next, "schedule",
                                   describe(e.Schedule.get())});
            if (e.Next == now) {  // a spent one-shot: it has had its run
              removeEntry(std::string(e.Name));
              break;
            }
          }
        }
        for (auto& job : due) startJob(std::move(job));
        break;
      }
      case Event::kAdd: {
        now = this->now();
        read_at = env_->MonotonicNow();
        sync::MutexLock entries(&entriesMu_);
        // A loop that started after the addition has already computed it.
        if (ev.entry->Next.IsZero()) ev.entry->Next = ev.entry->Schedule->Next(now);
        logger_->Infof("added", {"now", now, "entry", int64_t{ev.entry->ID}, "next", ev.entry->Next});
        break;
      }
      case Event::kChange: {
        now = this->now();
        read_at = env_->MonotonicNow();
        sync::MutexLock entries(&entriesMu_);
        ev.entry->Next = ev.entry->Schedule->Next(now);
        logger_->Infof("update", {"now", now, "entry", ev.entry->Name, "next", ev.entry->Next});
        break;
      }
      case Event::kStop: {
        logger_->Infof("stop", {});
        sync::MutexLock q(&queueMu_);
        loopActive_ = false;
        queueCv_.SignalAll();
        return;
      }
      case Event::kRemove: {
        now = this->now();
        read_at = env_->MonotonicNow();
        std::string key;
        if (const auto* id = std::get_if<EntryID>(&ev.key)) {
          key = absl::StrCat(*id);
        } else if (const auto* name = std::get_if<std::string>(&ev.key)) {
          key = *name;
        } else {
          const auto& both = std::get<ByIDAndName>(ev.key);
          key = absl::StrCat(both.id, " ", both.name);
        }
        logger_->Infof("removed", {"entry", key});
        break;
      }
    }
  }
}

}  // namespace dulm::sched
