// Throughput and thread count of the default worker pool against two baselines in one run:
//   pool         1,000,000 short tasks submitted from 4 threads to the default pool
//   fixed queue  the same tasks on a mutex-and-condition-variable queue with a fixed set of
//                threads (one per processor we may use)
//   thread/task  a new thread per task; run on fewer tasks (--thread-tasks, default 20,000)
//                so that it cannot exhaust the machine
// For each: tasks per second and the peak number of threads of the process, sampled from
// /proc/self/status every millisecond (the sampler, main and the 4 submitters included).
//
// Usage: workpool_bench [--tasks N] [--thread-tasks N] [--rounds N]
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/sync/mutex.h"
#include "workpool/workpool.h"

namespace {

constexpr int kSubmitters = 4;

int processThreads() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  int n = -1;
  while (std::fgets(line, sizeof(line), f) != nullptr) {
    if (std::strncmp(line, "Threads:", 8) == 0) {
      n = std::atoi(line + 8);
      break;
    }
  }
  std::fclose(f);
  return n;
}

// Samples the thread count of the process until stopped; keeps the peak.
class threadSampler {
 public:
  threadSampler() : thread_([this] {
      while (!stop_.load()) {
        int n = processThreads();
        if (n > peak_.load()) peak_.store(n);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }) {}
  int stop() {
    stop_ = true;
    thread_.join();
    return peak_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> peak_{0};
  std::thread thread_;
};

// The work of one task: a little arithmetic and one count.
std::atomic<long> completed{0};
std::atomic<unsigned long> sink{0};
void shortTask() {
  unsigned long x = 0;
  for (int i = 0; i < 64; i++) x = x * 31 + i;
  sink.fetch_add(x, std::memory_order_relaxed);
  completed.fetch_add(1, std::memory_order_release);
}

void waitCompleted(long n) {
  while (completed.load(std::memory_order_acquire) < n) std::this_thread::yield();
}

struct result {
  const char* name;
  long tasks;
  double seconds;
  int peakThreads;
  long failures;
};

// Runs submit(i) for i in [0, n) from kSubmitters threads, then waits for n completions.
// The thread count with no work in flight: main and the default pool's purge and clock tasks.
int baselineThreads = 0;

template <typename Submit>
result measure(const char* name, long n, Submit submit) {
  // Let idle pool workers and ended threads of the previous run go first (pool workers retire
  // after about 1 to 2 s), so that each peak counts only its own threads.
  for (int i = 0; i < 500 && processThreads() > baselineThreads; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  completed = 0;
  std::atomic<long> failures{0};
  threadSampler sampler;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; s++) {
    submitters.emplace_back([&, s] {
      for (long i = s; i < n; i += kSubmitters) {
        if (!submit()) failures++;
      }
    });
  }
  for (auto& t : submitters) t.join();
  waitCompleted(n - failures.load());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {name, n, seconds, sampler.stop(), failures.load()};
}

// The fixed baseline: one queue under a mutex, a fixed set of threads.
class fixedQueue {
 public:
  explicit fixedQueue(int threads) {
    for (int i = 0; i < threads; i++) {
      threads_.emplace_back([this] {
        for (;;) {
          std::function<void()> task;
          {
            dulm::sync::MutexLock hold(&mu_);
            while (!stop_ && tasks_.empty()) cv_.Wait();
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
          }
          task();
        }
      });
    }
  }
  ~fixedQueue() {
    {
      dulm::sync::MutexLock hold(&mu_);
      stop_ = true;
    }
    cv_.SignalAll();
    for (auto& t : threads_) t.join();
  }
  void submit(std::function<void()> task) {
    {
      dulm::sync::MutexLock hold(&mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.Signal();
  }

 private:
  dulm::sync::Mutex mu_;
  dulm::sync::CondVar cv_{&mu_};
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

void print(const result& r) {
  std::printf("%-12s tasks=%-8ld seconds=%-8.3f tasks/s=%-10.0f peak_threads=%-6d failed=%ld\n",
              r.name, r.tasks, r.seconds, r.tasks / r.seconds, r.peakThreads, r.failures);
}

long flagValue(int argc, char** argv, const char* flag, long def) {
  for (int i = 1; i + 1 < argc; i++) {
    if (std::strcmp(argv[i], flag) == 0) return std::atol(argv[i + 1]);
  }
  return def;
}

}  // namespace

int main(int argc, char** argv) {
  dulm::workpool::InitDefaultPool();
  const long tasks = flagValue(argc, argv, "--tasks", 1000000);
  const long threadTasks = flagValue(argc, argv, "--thread-tasks", 20000);
  const long rounds = flagValue(argc, argv, "--rounds", 3);
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof(set), &set);
  const int processors = CPU_COUNT(&set);
  baselineThreads = processThreads();
  std::printf("processors=%d submitters=%d threads at start=%d (peaks below include the "
              "sampler and the %d submitters)\n",
              processors, kSubmitters, baselineThreads, kSubmitters);

  for (long round = 1; round <= rounds; round++) {
    std::printf("-- round %ld\n", round);
    print(measure("pool", tasks, [] { return dulm::workpool::Submit(shortTask).ok(); }));
    {
      fixedQueue queue(processors);
      print(measure("fixed-queue", tasks, [&] {
        queue.submit(shortTask);
        return true;
      }));
    }
    print(measure("thread/task", threadTasks, [] {
      try {
        std::thread(shortTask).detach();
        return true;
      } catch (const std::system_error&) {
        return false;
      }
    }));
  }
  std::printf("sink=%lu\n", sink.load());
  return 0;
}
