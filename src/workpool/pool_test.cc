#include "workpool/pool.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/sync/mutex.h"
#include "platform/testing/manual_clock.h"
#include "platform/testing/wait.h"
#include "workpool/workpool.h"

namespace dulm::workpool {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using dulm::testing::WaitFor;

// A gate that tasks wait at until the test opens it.
class Gate {
 public:
  void open() {
    sync::MutexLock hold(&mu_);
    open_ = true;
    cv_.SignalAll();
  }
  void pass() {
    sync::MutexLock hold(&mu_);
    while (!open_) cv_.Wait();
  }

 private:
  sync::Mutex mu_;
  sync::CondVar cv_{&mu_};
  bool open_ GUARDED_BY(mu_) = false;
};

// A logger that keeps what it was given.
class captureLogger : public Logger {
 public:
  void Printf(std::string_view format, std::initializer_list<std::string_view> values) override {
    sync::MutexLock hold(&mu_);
    lines_.push_back(formatMessage(format, values));
  }
  std::vector<std::string> lines() {
    sync::MutexLock hold(&mu_);
    return lines_;
  }

 private:
  sync::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

std::unique_ptr<Pool> mustPool(int size, std::vector<Option> options = {}) {
  auto pool = NewPool(size, std::move(options));
  EXPECT_TRUE(pool.ok()) << pool.status();
  return pool.ok() ? std::move(*pool) : nullptr;
}

TEST(NewPoolTest, CapacityAndBadOptions) {
  const struct {
    const char* name;
    int size;
    std::vector<Option> options;
    const char* error;  // nullptr: a pool
    int cap;
  } kCases[] = {
      {"zero size", 0, {}, nullptr, -1},
      {"negative size", -5, {}, nullptr, -1},
      {"bounded", 7, {}, nullptr, 7},
      {"negative expiry", 1, {WithExpiryDuration(absl::Nanoseconds(-1))}, "invalid expiry for pool", 0},
      {"negative expiry, no purge", 1,
       {WithExpiryDuration(absl::Nanoseconds(-1)), WithDisablePurge(true)}, nullptr, 1},
      {"prealloc without limit", 0, {WithPreAlloc(true)},
       "can not set up a negative capacity under PreAlloc mode", 0},
      {"prealloc", 4, {WithPreAlloc(true)}, nullptr, 4},
      {"setters in order", 1,
       {WithExpiryDuration(absl::Nanoseconds(-1)), WithOptions(Options{})}, nullptr, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto pool = NewPool(c.size, c.options);
    if (c.error != nullptr) {
      EXPECT_EQ(c.error, pool.status().message());
      continue;
    }
    ASSERT_TRUE(pool.ok()) << pool.status();
    EXPECT_EQ(c.cap, (*pool)->Cap());
    EXPECT_EQ(c.cap == -1 ? -1 : c.cap, (*pool)->Free());
    EXPECT_FALSE((*pool)->IsClosed());
    // Without a purge task ReleaseTimeout still completes.
    EXPECT_TRUE((*pool)->ReleaseTimeout(absl::Seconds(10)).ok());
  }
}

// A capacity-1 pool whose only worker is busy.
class BusyPoolTest : public ::testing::Test {
 protected:
  void start(std::vector<Option> options) {
    pool_ = mustPool(1, std::move(options));
    ASSERT_TRUE(pool_->Submit([this] {
      firstThread_ = std::this_thread::get_id();
      started_ = true;
      gate_.pass();
    }).ok());
    ASSERT_TRUE(WaitFor([this] { return started_.load(); })) << "first task to start";
  }
  // Submits from a new thread; the result lands in status.
  std::thread submitter(absl::Status* status, std::function<void()> task) {
    return std::thread([this, status, task = std::move(task)] { *status = pool_->Submit(task); });
  }
  void TearDown() override { gate_.open(); }

  std::unique_ptr<Pool> pool_;
  Gate gate_;
  std::atomic<bool> started_{false};
  std::thread::id firstThread_;
};

TEST_F(BusyPoolTest, SecondSubmitterWaitsThenRunsOnTheSameWorker) {
  start({});
  std::thread::id secondThread;
  std::atomic<bool> secondRan{false};
  absl::Status st = absl::UnknownError("not returned");
  std::thread t = submitter(&st, [&] {
    secondThread = std::this_thread::get_id();
    secondRan = true;
  });
  ASSERT_TRUE(WaitFor([&] { return pool_->Waiting() == 1; })) << "second submitter to wait";
  EXPECT_FALSE(secondRan.load());
  EXPECT_EQ(0, pool_->Free());
  gate_.open();
  t.join();
  EXPECT_TRUE(st.ok()) << st;
  ASSERT_TRUE(WaitFor([&] { return secondRan.load(); })) << "second task to run";
  EXPECT_EQ(firstThread_, secondThread);
  EXPECT_EQ(1, pool_->Running());
  EXPECT_EQ(0, pool_->Waiting());
}

TEST_F(BusyPoolTest, NonblockingFailsAtOnce) {
  start({WithNonblocking(true)});
  absl::Status st = pool_->Submit([] {});
  EXPECT_EQ(kOverloadError, st.message());
  EXPECT_EQ(0, pool_->Waiting());
}

TEST_F(BusyPoolTest, MaxBlockingTasksFailsTheSubmitterBeyondIt) {
  start({WithMaxBlockingTasks(1)});
  absl::Status waiterStatus;
  std::thread waiter = submitter(&waiterStatus, [] {});
  ASSERT_TRUE(WaitFor([&] { return pool_->Waiting() == 1; })) << "one submitter to wait";
  absl::Status st = pool_->Submit([] {});
  EXPECT_EQ(kOverloadError, st.message());
  gate_.open();
  waiter.join();
  EXPECT_TRUE(waiterStatus.ok()) << waiterStatus;
}

TEST_F(BusyPoolTest, ReleaseFailsTheWaiterAndLaterSubmits) {
  start({});
  absl::Status waiterStatus;
  std::atomic<bool> waiterTaskRan{false};
  std::thread waiter = submitter(&waiterStatus, [&] { waiterTaskRan = true; });
  ASSERT_TRUE(WaitFor([&] { return pool_->Waiting() == 1; })) << "submitter to wait";
  pool_->Release();
  waiter.join();
  EXPECT_EQ("this pool has been closed", waiterStatus.message());
  EXPECT_TRUE(pool_->IsClosed());
  EXPECT_EQ("this pool has been closed", pool_->Submit([] {}).message());
  // The busy worker ends once its task is over, without taking another.
  gate_.open();
  ASSERT_TRUE(WaitFor([&] { return pool_->Running() == 0; })) << "busy worker to end";
  EXPECT_FALSE(waiterTaskRan.load());
}

// Tune from 2 to 5 with three submitters waiting: all three are woken and run.
TEST(PoolTest, TuneUpWakesEveryWaiter) {
  auto pool = mustPool(2);
  Gate gate;
  std::atomic<int> inside{0};
  auto task = [&] {
    inside++;
    gate.pass();
  };
  ASSERT_TRUE(pool->Submit(task).ok());
  ASSERT_TRUE(pool->Submit(task).ok());
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; i++) waiters.emplace_back([&] { EXPECT_TRUE(pool->Submit(task).ok()); });
  ASSERT_TRUE(WaitFor([&] { return pool->Waiting() == 3; })) << "three submitters to wait";
  pool->Tune(5);
  EXPECT_EQ(5, pool->Cap());
  EXPECT_TRUE(WaitFor([&] { return inside.load() == 5; })) << "five tasks inside at once";
  gate.open();
  for (auto& t : waiters) t.join();
}

TEST(PoolTest, TuneIsIgnoredWithoutLimitPreAllocOrBadSize) {
  auto unlimited = mustPool(0);
  unlimited->Tune(5);
  EXPECT_EQ(-1, unlimited->Cap());
  auto prealloc = mustPool(3, {WithPreAlloc(true)});
  prealloc->Tune(5);
  EXPECT_EQ(3, prealloc->Cap());
  auto bounded = mustPool(3);
  bounded->Tune(0);
  bounded->Tune(-2);
  EXPECT_EQ(3, bounded->Cap());
  bounded->Tune(1);
  EXPECT_EQ(1, bounded->Cap());
}

// Many submitters racing for a small pool never get more tasks running at once than its
// capacity, and every task runs.
TEST(PoolTest, ConcurrentSubmittersRespectTheCapacity) {
  for (bool prealloc : {false, true}) {
    SCOPED_TRACE(prealloc ? "ring" : "stack");
    auto pool = mustPool(3, {WithPreAlloc(prealloc)});
    std::atomic<int> inside{0}, most{0}, done{0};
    std::vector<std::thread> submitters;
    for (int t = 0; t < 8; t++) {
      submitters.emplace_back([&] {
        for (int i = 0; i < 200; i++) {
          ASSERT_TRUE(pool->Submit([&] {
            int now = ++inside;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::yield();
            inside--;
            done++;
          }).ok());
        }
      });
    }
    for (auto& t : submitters) t.join();
    ASSERT_TRUE(WaitFor([&] { return done.load() == 1600; })) << "every task to run";
    EXPECT_LE(most.load(), 3);
    EXPECT_LE(pool->Running(), 3);
  }
}

// A throwing task is reported once, ends only its worker, and the pool goes on.
TEST(PoolTest, TaskExceptionIsReportedThroughTheLogger) {
  auto logger = std::make_shared<captureLogger>();
  auto pool = mustPool(1, {WithLogger(logger)});
  ASSERT_TRUE(pool->Submit([] { throw std::runtime_error("boom"); }).ok());
  ASSERT_TRUE(WaitFor([&] { return !logger->lines().empty(); })) << "the report";
  ASSERT_TRUE(WaitFor([&] { return pool->Running() == 0; })) << "the worker to end";
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool->Submit([&] { ran = true; }).ok());
  ASSERT_TRUE(WaitFor([&] { return ran.load(); })) << "the next task";
  auto lines = logger->lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_THAT(lines[0], StartsWith("worker exits from panic: boom\n"));
  EXPECT_THAT(lines[0], HasSubstr("workpool"));  // a frame of the worker's stack
  EXPECT_EQ('\n', lines[0].back());
}

TEST(PoolTest, TaskExceptionGoesToThePanicHandler) {
  auto logger = std::make_shared<captureLogger>();
  sync::Mutex mu;
  std::vector<std::string> failures;
  auto pool = mustPool(0, {WithLogger(logger), WithPanicHandler([&](std::exception_ptr e) {
                             sync::MutexLock hold(&mu);
                             try {
                               std::rethrow_exception(e);
                             } catch (const std::string& s) {
                               failures.push_back(s);
                             } catch (...) {
                               failures.push_back("?");
                             }
                           })});
  ASSERT_TRUE(pool->Submit([] { throw std::string("text thrown"); }).ok());
  ASSERT_TRUE(WaitFor([&] {
    sync::MutexLock hold(&mu);
    return !failures.empty();
  })) << "the handler call";
  ASSERT_TRUE(WaitFor([&] { return pool->Running() == 0; })) << "the worker to end";
  sync::MutexLock hold(&mu);
  EXPECT_EQ(std::vector<std::string>{"text thrown"}, failures);
  EXPECT_TRUE(logger->lines().empty());
}

// With the default settings (1 s expiry, 500 ms clock) an idle worker is retired no sooner
// than about 0.5 s and no later than about 2 s after its last task, on the pool's clock: a
// wall clock set an hour ahead retires nothing.
TEST(PoolTest, IdleWorkerExpiresWithDefaultSettings) {
  dulm::testing::ManualClock clock(absl::FromUnixSeconds(1'700'000'000));
  auto pool = mustPool(kDefaultPoolSize, {WithEnv(&clock)});
  ASSERT_NE(pool, nullptr);
  std::atomic<bool> done{false};
  ASSERT_TRUE(pool->Submit([&] { done = true; }).ok());
  ASSERT_TRUE(WaitFor([&] { return done.load(); }));
  ASSERT_EQ(1, pool->Running());
  clock.StepWall(absl::Hours(1));
  absl::Duration idle;
  for (idle = absl::Milliseconds(500); idle <= absl::Seconds(2); idle += absl::Milliseconds(500)) {
    clock.Advance(absl::Milliseconds(500));
    // A step before the first expiry is given a short look; the purge's own are given longer.
    const absl::Duration look = idle < absl::Seconds(1) ? absl::Milliseconds(100) : absl::Seconds(2);
    if (WaitFor([&] { return pool->Running() == 0; }, look)) break;
  }
  EXPECT_GE(idle, absl::Seconds(1)) << "retired before its expiry";
  EXPECT_LE(idle, absl::Seconds(2)) << "not retired";
}

TEST(PoolTest, ReleaseTimeoutTwiceAndAfterReboot) {
  auto pool = mustPool(2);
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool->Submit([&] { ran++; }).ok());
  ASSERT_TRUE(WaitFor([&] { return ran.load() == 1; }));
  EXPECT_TRUE(pool->ReleaseTimeout(absl::Seconds(10)).ok());
  EXPECT_EQ(0, pool->Running());
  EXPECT_EQ("this pool has been closed", pool->ReleaseTimeout(absl::Seconds(10)).message());
  pool->Reboot();
  EXPECT_FALSE(pool->IsClosed());
  ASSERT_TRUE(pool->Submit([&] { ran++; }).ok());
  ASSERT_TRUE(WaitFor([&] { return ran.load() == 2; }));
  EXPECT_TRUE(pool->ReleaseTimeout(absl::Seconds(10)).ok());
}

TEST(PoolTest, ReleaseTimeoutGivesUpOnABusyWorker) {
  auto pool = mustPool(1);
  Gate gate;
  std::atomic<bool> started{false};
  ASSERT_TRUE(pool->Submit([&] {
    started = true;
    gate.pass();
  }).ok());
  ASSERT_TRUE(WaitFor([&] { return started.load(); }));
  EXPECT_EQ("operation timed out", pool->ReleaseTimeout(absl::Milliseconds(30)).message());
  gate.open();
}

// A clock that the test moves, which tells on which threads something waited on it.
class WatchedClock : public dulm::testing::ManualClock {
 public:
  WatchedClock() : ManualClock(absl::FromUnixSeconds(1'700'000'000)) {}
  bool AwaitFor(sync::CondVar& cv, const std::function<bool()>& done,
                absl::Duration timeout) override {
    {
      sync::MutexLock hold(&mu_);
      waiters_.push_back(std::this_thread::get_id());
    }
    return ManualClock::AwaitFor(cv, done, timeout);
  }
  bool WaitedOn(std::thread::id id) {
    sync::MutexLock hold(&mu_);
    return std::find(waiters_.begin(), waiters_.end(), id) != waiters_.end();
  }

 private:
  sync::Mutex mu_;
  std::vector<std::thread::id> waiters_ GUARDED_BY(mu_);
};

// ReleaseTimeout's time is the pool's Env's: an hour on a clock that the test moves passes at
// once, and not before the clock has moved the whole hour.
TEST(PoolTest, ReleaseTimeoutWaitsOnThePoolsClock) {
  WatchedClock clock;
  auto pool = mustPool(1, {WithEnv(&clock)});
  ASSERT_NE(pool, nullptr);
  Gate gate;
  std::atomic<bool> started{false};
  ASSERT_TRUE(pool->Submit([&] {
    started = true;
    gate.pass();
  }).ok());
  ASSERT_TRUE(WaitFor([&] { return started.load(); }));
  std::atomic<bool> returned{false};
  absl::Status released;
  std::thread releaser([&] {
    released = pool->ReleaseTimeout(absl::Hours(1));
    returned = true;
  });
  ASSERT_TRUE(WaitFor([&] { return clock.WaitedOn(releaser.get_id()); })) << "waits";
  clock.Advance(absl::Hours(1) - absl::Nanoseconds(1));
  EXPECT_FALSE(WaitFor([&] { return returned.load(); }, absl::Milliseconds(50)));
  clock.Advance(absl::Nanoseconds(1));
  releaser.join();
  EXPECT_EQ("operation timed out", released.message());
  gate.open();
}

// An empty task is refused; it neither ends a worker nor takes the only place in the pool.
TEST(PoolTest, EmptyTaskIsRefused) {
  auto pool = mustPool(1);
  ASSERT_NE(pool, nullptr);
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool->Submit([&] { ran++; }).ok());
  ASSERT_TRUE(WaitFor([&] { return ran.load() == 1; }));
  const absl::Status s = pool->Submit(std::function<void()>());
  EXPECT_EQ(s.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(s.message(), "empty task");
  EXPECT_EQ(pool->Running(), 1);  // the idle worker is still there
  ASSERT_TRUE(pool->Submit([&] { ran++; }).ok());
  EXPECT_TRUE(WaitFor([&] { return ran.load() == 2; }));
  InitDefaultPool();
  EXPECT_EQ(Submit(std::function<void()>()).message(), "empty task");  // the default pool too
}

// More workers end at once than the record cache keeps, so records are freed while their
// retirement is still being handed over (on one processor the hand-over waits for the take).
// Under AddressSanitizer a record freed too early shows as a use after free.
TEST(PoolTest, RetiringMoreWorkersThanTheCacheKeeps) {
#if defined(__SANITIZE_THREAD__)
  // Some 40 s of ThreadSanitizer for four thousand threads; the fault is AddressSanitizer's.
  GTEST_SKIP() << "left to the AddressSanitizer run";
#endif
  constexpr int kWorkers = 4096 + 200;
  for (bool release : {true, false}) {
    SCOPED_TRACE(release ? "Release" : "purge");
    // Declared before the pool, so that they outlive its workers.
    Gate gate;
    std::atomic<int> inside{0}, done{0};
    auto pool = mustPool(0, {WithExpiryDuration(absl::Milliseconds(release ? 60000 : 50))});
    ASSERT_NE(pool, nullptr);
    // On every way out the gate opens before the pool goes, whose destructor waits for the
    // workers to pass it.
    struct Opener {
      Gate& gate;
      ~Opener() { gate.open(); }
    } opener{gate};
    for (int i = 0; i < kWorkers; i++) {
      const absl::Status s = pool->Submit([&] {
        inside++;
        gate.pass();
        done++;
      });
      ASSERT_TRUE(s.ok()) << "this test needs " << kWorkers << " threads at once; the machine gave "
                          << i << " (" << s.message()
                          << "): raise the process limit (ulimit -u) or kernel.threads-max";
    }
    ASSERT_TRUE(WaitFor([&] { return inside.load() == kWorkers; })) << "every worker busy";
    gate.open();
    if (release) {
      ASSERT_TRUE(WaitFor([&] { return done.load() == kWorkers; })) << "every task over";
      pool->Release();  // finishes the idle workers one by one
    }
    ASSERT_TRUE(WaitFor([&] { return pool->Running() == 0; }, absl::Seconds(60)))
        << "every worker to end";
  }
}

// The test above, run in a child under a process limit that gives it fewer threads than it
// needs, fails and says why instead of waiting forever.
TEST(PoolTest, RetiringTestFailsAndSaysWhyWithoutTheThreads) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change to an unprivileged user";
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "the test it runs is skipped under ThreadSanitizer";
#endif
  char out_path[] = "/tmp/dulm-pool-test-XXXXXX";
  const int out = ::mkstemp(out_path);
  ASSERT_GE(out, 0);
  ::unlink(out_path);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const struct rlimit rl = {1000, 1000};
    if (::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 || ::setrlimit(RLIMIT_NPROC, &rl) != 0 ||
        ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(120);
    }
    ::execl("/proc/self/exe", "workpool_test",
            "--gtest_filter=PoolTest.RetiringMoreWorkersThanTheCacheKeeps", nullptr);
    ::_exit(121);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  const bool ended = WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                             absl::Seconds(120), absl::Milliseconds(20));
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  std::string text(1 << 16, '\0');
  text.resize(std::max<ssize_t>(0, ::pread(out, text.data(), text.size(), 0)));
  ::close(out);
  ASSERT_TRUE(ended) << "the test hung under the limit:\n" << text;
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << text;
  EXPECT_EQ(WEXITSTATUS(status), 1) << text;
  EXPECT_THAT(text, HasSubstr("this test needs 4296 threads at once; the machine gave "));
}

TEST(PoolTest, NoThreadsToBeHadUnderAProcessLimit) {
  // A real limit: RLIMIT_NPROC in a child that runs as an unprivileged user, where no thread
  // can be started. The pool is made and refuses work instead of ending the process.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change to an unprivileged user";
#ifdef __SANITIZE_THREAD__
  // ThreadSanitizer's run-time needs a thread of its own in the child, which the limit
  // refuses; it then ends the child with its own status.
  GTEST_SKIP() << "not under ThreadSanitizer";
#endif
  const pid_t pid = ::fork();
  if (pid == 0) {
    const struct rlimit rl = {1, 1};
    if (::setrlimit(RLIMIT_NPROC, &rl) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(2);
    }
    absl::StatusOr<std::unique_ptr<Pool>> pool = NewPool(4);
    if (!pool.ok()) ::_exit(3);
    if ((*pool)->Submit([] {}).code() != absl::StatusCode::kResourceExhausted) ::_exit(4);
    if (!(*pool)->ReleaseTimeout(absl::Seconds(5)).ok()) ::_exit(5);
    ::_exit(0);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DefaultPoolTest, SubmitRunsOnTheDefaultPool) {
  InitDefaultPool();
  InitDefaultPool();  // later calls do nothing
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; i++) ASSERT_TRUE(Submit([&] { ran++; }).ok());
  EXPECT_TRUE(WaitFor([&] { return ran.load() == 10; }));
}

}  // namespace
}  // namespace dulm::workpool
