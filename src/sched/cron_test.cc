/*
 * Exercises the scheduler from outside: IDs, next times, run order, removal, updates, stop and
 * logging. The loop and its jobs run on other threads, so a test changes something, polls until
 * the effect shows in copied entries, logger events or the clock's armed deadline, and only then
 * goes on. Time stands still until a test sets the manual clock, which makes next times exact; the
 * last test uses real time instead. Where a test moves the clock, it first waits for the next time
 * or deadline it is about to reach.
 */
#include "sched/cron.h"

#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/civil_time.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "platform/sync/mutex.h"
#include "platform/testing/fd_capture.h"
#include "platform/testing/manual_clock.h"
#include "platform/testing/wait.h"
#include "sched/everydelay.h"
#include "workpool/workpool.h"

namespace dulm::sched {
namespace {

// A ceiling for a wait that fails, not an expected duration. It must exceed the roughly ten
// seconds that two runs of "@every 5s" take in the real-time test.
constexpr absl::Duration kBound = absl::Seconds(20);

// Keeps the loop's events, so that a test can wait until the loop has taken a request.
class RecordingLogger : public Logger {
 public:
  // Errors keep their message but lose their values, so Count sees them while their details are
  // gone.
  void Errorf(absl::string_view msg, std::vector<LogValue>) override { record(msg, {}); }
  void Infof(absl::string_view msg, std::vector<LogValue> kv) override { record(msg, kv); }
  // Matches the whole message, not a part of it; each equal comparison adds 1.
  int Count(const std::string& msg) {
    sync::MutexLock l(&mu_);
    int n = 0;
    for (const auto& e : events_) n += e.first == msg;
    return n;
  }
  // The "entry" values of the "run" events, in order.
  std::vector<std::string> Runs() {
    sync::MutexLock l(&mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      // Depends on the layout of the "run" event: the fourth value must exist and hold a string.
      // The index is unchecked, and std::get throws on another type, so a change to that log call
      // must be matched here.
      if (e.first == "run") out.push_back(std::get<std::string>(e.second[3]));
    }
    return out;
  }

 private:
  void record(absl::string_view msg, std::vector<LogValue> kv) {
    // Events arrive from the scheduler's threads while the test thread reads them through Count
    // and Runs.
    sync::MutexLock l(&mu_);
    events_.emplace_back(std::string(msg), std::move(kv));
  }
  sync::Mutex mu_;
  std::vector<std::pair<std::string, std::vector<LogValue>>> events_ GUARDED_BY(mu_);
};

// Waits until cond holds, for at most kBound.
bool waitFor(const std::function<bool()>& cond) { return dulm::testing::WaitFor(cond, kBound); }

// A moment on one fixed UTC day: T(10, 0, 0, 300) is 10:00:00.300. Milliseconds are added apart
// because a CivilSecond holds whole seconds only.
absl::Time T(int h, int m, int s, int ms = 0) {
  return absl::FromCivil(absl::CivilSecond(2024, 5, 10, h, m, s), absl::UTCTimeZone()) +
         absl::Milliseconds(ms);
}

class CronTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp runs before each test, but the default pool belongs to the whole process; the static
    // flag lets only the first test create it.
    static std::once_flag pool;
    std::call_once(pool, [] { workpool::InitDefaultPool(); });
  }

  std::unique_ptr<Cron> newCron() {
    // UTC keeps "@daily" independent of the machine's zone. The clock is passed unowned: the
    // fixture holds it, so it outlives a scheduler local to a test body.
    return New({WithEnv(clock_.get()), WithLogger(log_), WithLocation(absl::UTCTimeZone())});
  }

  // The next time of the entry named name, read through a copy.
  absl::Time nextOf(Cron& c, const std::string& name) {
    for (const Entry& e : c.Entries()) {
      if (e.Name == name) return e.Next.instant;
    }
    // Stands for "no such entry". It equals no time the tests expect, so a polling wait simply
    // goes on.
    return absl::InfinitePast();
  }

  // Starts 300 ms into a second so that rounding is visible: "@every 5s" must give 10:00:05, not
  // 10:00:05.300.
  std::unique_ptr<dulm::testing::ManualClock> clock_ =
      std::make_unique<dulm::testing::ManualClock>(T(10, 0, 0, 300));
  std::shared_ptr<RecordingLogger> log_ = std::make_shared<RecordingLogger>();
};

// A duplicate name and a text that does not parse use up no ID, so after 1 and 2 the next entry
// added gets 3.
TEST_F(CronTest, IdsCountAddingCallsOnly) {
  auto c = newCron();
  auto a = c->AddFunc("@every 5s", [] {});
  auto b = c->AddHandlerFuncSync("b", "@daily", [] {});
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(c->AddHandlerFuncSync("b", "@hourly", [] {}), b);  // duplicate: nothing added
  EXPECT_EQ(c->AddFunc("61 * * * *", [] {}), nullptr);         // does not parse
  c->AddHandlerFunc("d", "not a schedule", [] {});
  auto e = c->AddHandlerFuncSync("e", "@weekly", [] {});
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(a->ID, 1);
  EXPECT_EQ(b->ID, 2);
  EXPECT_EQ(e->ID, 3);
  EXPECT_TRUE(std::regex_match(a->Name, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-"
                                                   "[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << a->Name;
  // Also adds the fourth entry, with ID 4, which the size checks below count.
  EXPECT_NE(c->AddFunc("@every 5s", [] {})->Name, a->Name);

  std::vector<Entry> all = c->Entries();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[1].Name, "b");
  EXPECT_TRUE(all[1].Next.IsZero());  // stopped: nothing computed yet
  ASSERT_TRUE(c->Entry(2).has_value());
  EXPECT_EQ(c->Entry(2)->Name, "b");
  ASSERT_TRUE(c->Entry("e").has_value());
  EXPECT_EQ(c->Entry("e")->ID, e->ID);
  EXPECT_FALSE(c->Entry(99).has_value());
  EXPECT_FALSE(c->Entry("d").has_value());
  EXPECT_EQ(c->Location(), absl::UTCTimeZone());

  // Entries and Entry hand out copies.
  all[1].Name = "changed";
  // Changes a temporary copy, so the held entry keeps its name.
  c->Entry(2)->Name = "changed too";
  EXPECT_EQ(c->Entry(2)->Name, "b");

  // Removal while stopped: by ID, by name, by ID and name.
  c->Remove(1);
  c->Remove("b");
  // The ID matches "e" but the name does not, and both must match: two entries are still left
  // after this removal.
  Entry other;
  other.ID = 3;
  other.Name = "not e";
  c->Remove(other);
  EXPECT_EQ(c->Entries().size(), 2u);
  c->Remove(*e);
  EXPECT_EQ(c->Entries().size(), 1u);
}

TEST_F(CronTest, EveryFiveSecondsOnWholeSeconds) {
  auto c = newCron();
  c->Start();
  // Nothing due: the loop waits 100,000 hours.
  ASSERT_TRUE(waitFor([&] { return clock_->LastDeadline() == T(10, 0, 0, 300) + absl::Hours(100000); }));

  std::atomic<int> runs{0};
  auto e = c->AddFunc("@every 5s", [&] { ++runs; });
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ID, 1);
  // The addition re-arms the timer for the start of the second plus 5 seconds.
  ASSERT_TRUE(waitFor([&] { return nextOf(*c, e->Name) == T(10, 0, 5); }));
  // A new next time does not yet show that the loop is waiting for it, so the armed deadline is
  // awaited as well.
  ASSERT_TRUE(waitFor([&] { return clock_->LastDeadline() == T(10, 0, 5); }));
  EXPECT_EQ(runs.load(), 0);

  // Only 1 ms late, under a whole second, so the series is not shifted and the next time is
  // 10:00:10.
  clock_->Set(T(10, 0, 5, 1));
  ASSERT_TRUE(waitFor([&] { return runs.load() == 1; }));
  ASSERT_TRUE(waitFor([&] { return nextOf(*c, e->Name) == T(10, 0, 10); }));
  // Prev holds the scheduled time, not the 10:00:05.001 at which the loop woke.
  EXPECT_EQ(c->Entries()[0].Prev.instant, T(10, 0, 5));

  // A wake more than a second late shifts the series by the whole seconds lost.
  clock_->Set(T(10, 0, 12, 400));
  ASSERT_TRUE(waitFor([&] { return runs.load() == 2; }));
  // Due at 10:00:10 and woken at 10:00:12.400, the run lost two whole seconds: 10 + 2 + 5 gives
  // 10:00:17.
  ASSERT_TRUE(waitFor([&] { return nextOf(*c, e->Name) == T(10, 0, 17); }));
  EXPECT_EQ(c->Entries()[0].Prev.instant, T(10, 0, 10));
  // The counter is declared after the scheduler and so destroyed before it; waiting here ensures
  // that no job already handed out still uses it.
  EXPECT_TRUE(c->Stop()->WaitForNotificationWithTimeout(kBound));
}

TEST_F(CronTest, DueEntriesRunInNextTimeOrder) {
  auto c = newCron();
  // Added ahead of "sooner" on purpose, so that the expected order can come only from the next
  // times.
  c->AddHandlerFunc("later", "@every 5s", [] {});
  c->AddHandlerFunc("sooner", "@every 3s", [] {});
  // 30 February never comes, so the next time stays zero, and a zero time must sort last, not
  // first.
  c->AddHandlerFunc("never", "0 0 30 2 *", [] {});
  c->Start();
  ASSERT_TRUE(waitFor([&] { return log_->Count("schedule") == 3; }));
  ASSERT_TRUE(waitFor([&] { return clock_->LastDeadline() == T(10, 0, 3); }));
  std::vector<Entry> sorted = c->Entries();
  EXPECT_EQ(sorted[0].Name, "sooner");
  EXPECT_EQ(sorted[2].Name, "never");
  EXPECT_TRUE(sorted[2].Next.IsZero());

  // Passes both due times, 10:00:03 and 10:00:05, in one step.
  clock_->Set(T(10, 0, 5));
  ASSERT_TRUE(waitFor([&] { return log_->Runs().size() == 2; }));
  EXPECT_EQ(log_->Runs(), (std::vector<std::string>{"sooner", "later"}));
  // "sooner" was two seconds late, so 3 + 2 + 3 gives 10:00:08; "later" was on time and moves from
  // 10:00:05 to 10:00:10.
  ASSERT_TRUE(waitFor([&] { return nextOf(*c, "sooner") == T(10, 0, 8); }));
  EXPECT_EQ(nextOf(*c, "later"), T(10, 0, 10));
}

TEST_F(CronTest, OnceRunsOnceAndIsGone) {
  auto c = newCron();
  c->Start();
  std::atomic<int> runs{0};
  auto e = c->AddFunc("@once 10s", [&] { ++runs; });
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(waitFor([&] { return nextOf(*c, e->Name) == T(10, 0, 10); }));
  // One millisecond before the due time, when nothing may run yet.
  clock_->Set(T(10, 0, 9, 999));
  ASSERT_TRUE(waitFor([&] { return log_->Count("wake") == 0 && clock_->LastDeadline() == T(10, 0, 10); }));
  EXPECT_EQ(runs.load(), 0);
  clock_->Set(T(10, 0, 10));
  ASSERT_TRUE(waitFor([&] { return runs.load() == 1; }));
  // The run may be counted before the entry is dropped, so the empty list is polled for.
  ASSERT_TRUE(waitFor([&] { return c->Entries().empty(); }));
  EXPECT_FALSE(c->Entry(e->Name).has_value());
}

// A one-shot whose time was already computed does not get a fresh delay on restart: the job first
// set for 10:00:10 runs at 10:00:00.300.
TEST_F(CronTest, SpentOneShotRunsAtOnceAfterRestart) {
  auto c = newCron();
  c->Start();
  std::atomic<int> runs{0};
  auto e = c->AddFunc("@once 10s", [&] { ++runs; });
  ASSERT_TRUE(waitFor([&] { return nextOf(*c, e->Name) == T(10, 0, 10); }));
  EXPECT_TRUE(c->Stop()->WaitForNotificationWithTimeout(kBound));
  c->Start();  // the clock has not moved: 10:00:00.300
  ASSERT_TRUE(waitFor([&] { return runs.load() == 1; }));
  ASSERT_TRUE(waitFor([&] { return c->Entries().empty(); }));
}

TEST_F(CronTest, RemoveByNameWhileRunning) {
  auto c = newCron();
  std::atomic<int> aRuns{0}, bRuns{0};
  c->AddHandlerFunc("a", "@every 2s", [&] { ++aRuns; });
  c->AddHandlerFunc("a2", "@every 3s", [] {});
  c->AddHandlerFunc("b", "@every 4s", [&] { ++bRuns; });
  c->Start();
  ASSERT_TRUE(waitFor([&] { return clock_->LastDeadline() == T(10, 0, 2); }));

  c->Remove("a");
  c->Remove(c->Entries()[0]);  // "a2", by ID and name
  // Read without polling: Remove takes the entry off the list before it returns, even though the
  // loop handles the request later.
  std::vector<Entry> left = c->Entries();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Name, "b");
  // The loop takes both removals and re-arms for the new first entry.
  ASSERT_TRUE(waitFor([&] { return log_->Count("removed") == 2; }));
  ASSERT_TRUE(waitFor([&] { return clock_->LastDeadline() == T(10, 0, 4); }));

  // Also passes 10:00:02 and 10:00:03, when the removed entries would have run.
  clock_->Set(T(10, 0, 4));
  ASSERT_TRUE(waitFor([&] { return bRuns.load() == 1; }));
  EXPECT_EQ(aRuns.load(), 0);
  EXPECT_EQ(log_->Runs(), std::vector<std::string>{"b"});
}

TEST_F(CronTest, RemoveThenAddKeepsCallOrder) {
  auto c = newCron();
  c->Start();
  c->AddHandlerFunc("x", "@every 5s", [] {});
  c->Remove("x");
  auto again = c->AddHandlerFuncSync("x", "@every 7s", [] {});
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->ID, 2);  // a new entry, not the removed one
  // Additions and removals travel in separate queues. If the loop took the removal after the
  // second addition, removing by name would hit the new "x" too.
  ASSERT_TRUE(waitFor([&] { return log_->Count("added") == 2 && log_->Count("removed") == 1; }));
  ASSERT_EQ(c->Entries().size(), 1u);
  EXPECT_EQ(nextOf(*c, "x"), T(10, 0, 7));
}

// Lookups read their copy while Update changes the held entry: under ThreadSanitizer a lookup
// that handed out the live entry races with the update.
TEST_F(CronTest, EntryLookupIsACopyWhileUpdating) {
  auto c = newCron();
  auto held = c->AddHandlerFuncSync("job", "@every 5s", [] {});
  ASSERT_NE(held, nullptr);
  c->Start();
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  // Needs no atomic: only the reader writes it, and the test reads it after the join.
  size_t seen = 0;
  std::thread reader([&] {
    while (!done.load()) {
      if (auto e = c->Entry(1)) seen += e->Name.size() + (e->Job ? e->Job->Name().size() : 0);
      // Finds the entry only while it is named "a", so this lookup both hits and misses as the
      // updates alternate.
      if (auto e = c->Entry("a")) seen += e->Name.size();
      ++reads;
    }
  });
  // The two sides overlap: updates go on until the reader has looked many times.
  for (int i = 0; i < 300 || reads.load() < 300; ++i) {
    // Neither "a" nor "b" parses as a schedule, so each becomes the name; the function replaces
    // the job in the same call.
    held->Update({std::string(i % 2 ? "a" : "b"), std::function<void()>([] {})});
  }
  done.store(true);
  reader.join();
  EXPECT_GT(seen, 0u);
  held->Update({std::string("last")});
  ASSERT_TRUE(c->Entry(1).has_value());
  EXPECT_EQ(c->Entry(1)->Name, "last");
}

TEST_F(CronTest, HandlerReset) {
  auto c = newCron();
  std::atomic<int> oldRuns{0}, newRuns{0};
  c->AddHandlerFunc("job", "@every 5s", [&] { ++oldRuns; });
  c->Start();
  ASSERT_TRUE(waitFor([&] { return nextOf(*c, "job") == T(10, 0, 5); }));

  c->HandlerReset("nobody", {std::string("@daily")});  // no such entry: nothing happens
  c->HandlerReset("job", {std::string("@daily")});
  // From 10:00 on the 10th, "@daily" next falls at midnight, the start of the 11th.
  ASSERT_TRUE(waitFor([&] { return nextOf(*c, "job") == T(0, 0, 0) + absl::Hours(24); }));
  EXPECT_EQ(log_->Count("update"), 1);

  c->HandlerReset("job", {std::string("renamed")});  // does not parse: a new name
  ASSERT_TRUE(waitFor([&] { return c->Entry("renamed").has_value(); }));
  EXPECT_FALSE(c->Entry("job").has_value());

  // One call changes ID, schedule and function together; the name stays, so the entry is still
  // found by it.
  c->HandlerReset("renamed", {EntryID{42}, std::string("@every 3s"),
                              std::function<void()>([&] { ++newRuns; })});
  ASSERT_TRUE(waitFor([&] { return c->Entry(42).has_value() && nextOf(*c, "renamed") == T(10, 0, 3); }));
  EXPECT_FALSE(c->Entry(1).has_value());
  // The replacement job takes the entry's current name, not the one it was added under.
  EXPECT_EQ(c->Entry(42)->Job->Name(), "renamed");

  clock_->Set(T(10, 0, 3));
  ASSERT_TRUE(waitFor([&] { return newRuns.load() == 1; }));
  EXPECT_EQ(oldRuns.load(), 0);
}

TEST_F(CronTest, UpdateWhileStoppedAndChain) {
  std::vector<std::string> order;
  sync::Mutex mu;
  auto wrap = [&](const std::string& tag) -> JobWrapper {
    // The tag is copied because the parameter is gone by the time the wrapper runs; the list and
    // mutex are referenced, as they outlive the scheduler declared after them.
    return [&, tag](std::shared_ptr<Job> inner) -> std::shared_ptr<Job> {
      return std::make_shared<FuncJob>(inner->Name(), [&, tag, inner] {
        { sync::MutexLock l(&mu); order.push_back(tag); }
        // Runs with the mutex released, since the inner layers take it themselves.
        inner->Run();
      });
    };
  };
  auto c = New({WithEnv(clock_.get()), WithLogger(log_), WithLocation(absl::UTCTimeZone()),
                WithChain({wrap("outer"), wrap("inner")})});
  Signal ran;
  auto e = c->AddHandlerFuncSync("j", "@every 5s", [&] {
    { sync::MutexLock l(&mu); order.push_back("job"); }
    // Comes after the append, so once the signal completes the list is whole.
    ran.Notify();
  });
  e->Update({std::string("@every 2s")});  // stopped: no change request, computed at start
  c->Start();
  ASSERT_TRUE(waitFor([&] { return nextOf(*c, "j") == T(10, 0, 2); }));
  clock_->Set(T(10, 0, 2));
  ASSERT_TRUE(ran.WaitForNotificationWithTimeout(kBound));
  sync::MutexLock l(&mu);
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner", "job"}));
}

TEST_F(CronTest, StopSignalWaitsForRunningJobs) {
  auto c = newCron();
  Signal started, release;
  c->AddHandlerFunc("slow", "@every 1s", [&] {
    started.Notify();
    release.WaitForNotification();
  });
  c->Start();
  ASSERT_TRUE(waitFor([&] { return nextOf(*c, "slow") == T(10, 0, 1); }));
  clock_->Set(T(10, 0, 1));
  ASSERT_TRUE(started.WaitForNotificationWithTimeout(kBound));
  auto done = c->Stop();
  // Once the loop has taken the stop, only the held job can keep the signal from completing.
  ASSERT_TRUE(waitFor([&] { return log_->Count("stop") == 1; }));
  EXPECT_FALSE(done->HasBeenNotified());  // the job is still held
  release.Notify();
  EXPECT_TRUE(done->WaitForNotificationWithTimeout(kBound));
  // Stopped: a second Stop sends nothing and still completes.
  EXPECT_TRUE(c->Stop()->WaitForNotificationWithTimeout(kBound));
  EXPECT_EQ(log_->Count("stop"), 1);
}

TEST_F(CronTest, RunInTheCallingTask) {
  auto c = newCron();
  std::thread loop([&] { c->Run(); });
  // Without this wait the next Run could itself become the loop and block the test.
  ASSERT_TRUE(waitFor([&] { return log_->Count("start") == 1; }));
  c->Run();    // already running: returns at once
  c->Start();  // likewise
  EXPECT_TRUE(c->Stop()->WaitForNotificationWithTimeout(kBound));
  loop.join();
  EXPECT_EQ(log_->Count("start"), 1);
  EXPECT_EQ(log_->Count("stop"), 1);
}

// Standard output, redirected to a file for the life of this object.
TEST_F(CronTest, DefaultLoggerPrintsNothing) {
  dulm::testing::FdCapture out(STDOUT_FILENO);
  {
    // No logger is given, so the default one is under test; the steps below take it through
    // adding, updating, running, removing and stopping.
    auto c = New({WithEnv(clock_.get())});
    std::atomic<int> runs{0};
    c->AddHandlerFunc("a", "@every 1s", [&] { ++runs; });
    c->Start();
    auto once = c->AddFunc("@once 2s", [&] { ++runs; });
    ASSERT_TRUE(waitFor([&] { return nextOf(*c, once->Name) == T(10, 0, 2); }));
    c->HandlerReset("a", {std::string("@every 2s")});
    ASSERT_TRUE(waitFor([&] { return nextOf(*c, "a") == T(10, 0, 2); }));
    clock_->Set(T(10, 0, 2));
    // One run of "a" and one of the one-shot, both due at 10:00:02.
    ASSERT_TRUE(waitFor([&] { return runs.load() == 2; }));
    c->Remove("a");
    EXPECT_TRUE(c->Stop()->WaitForNotificationWithTimeout(kBound));
  }
  // Taken after the scheduler is destroyed, so output from its shutdown would be caught too.
  EXPECT_EQ(out.Take(), "");
}

// Real time: the one check this system schedules, "@every 5s", lands on whole seconds.
TEST_F(CronTest, RealClockEveryFiveSeconds) {
  auto c = New({WithLocation(absl::UTCTimeZone())});
  c->Start();
  sync::Mutex mu;
  std::vector<absl::Time> scheduled, started;
  absl::Time added = absl::Now();
  auto e = c->AddFunc("@every 5s", [&] {
    absl::Time now = absl::Now();
    // A job may call back into its scheduler, as the loop does not hold the list's lock while jobs
    // run. With a single entry and five seconds between runs, Prev is the time this run was
    // scheduled for.
    std::vector<Entry> entries = c->Entries();
    sync::MutexLock l(&mu);
    scheduled.push_back(entries.at(0).Prev.instant);
    started.push_back(now);
  });
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(waitFor([&] {
    sync::MutexLock l(&mu);
    return scheduled.size() >= 2;
  }));
  EXPECT_TRUE(c->Stop()->WaitForNotificationWithTimeout(kBound));
  sync::MutexLock l(&mu);
  EXPECT_EQ(SubSecond(scheduled[0]), absl::ZeroDuration());
  EXPECT_EQ(scheduled[1] - scheduled[0], absl::Seconds(5));
  // The series starts from the beginning of the second of the addition: added at 0.7 s, the first
  // run is due at 5 s, 4.3 s later. The gap thus lies between four and five seconds.
  EXPECT_GE(scheduled[0], added + absl::Seconds(4));
  EXPECT_LE(scheduled[0], added + absl::Seconds(5));
  EXPECT_GE(started[0], scheduled[0]);
  EXPECT_GE(started[1], scheduled[1]);
}

}  // namespace
}  // namespace dulm::sched
