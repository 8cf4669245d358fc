#include "workpool/worker.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <sched.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "workpool/pool.h"

namespace dulm::workpool {
namespace {

// The calling thread's stack, one frame a line, function names demangled where known.
std::string stackTrace() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; i++) {
    std::string line = symbols != nullptr ? symbols[i] : "?";
    // "binary(mangled+0x1f) [0x...]": demangle the name between '(' and '+'.
    const size_t open = line.find('(');
    const size_t plus = line.find('+', open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      int status = 0;
      char* name = abi::__cxa_demangle(line.substr(open + 1, plus - open - 1).c_str(), nullptr,
                                       nullptr, &status);
      if (status == 0 && name != nullptr) line.replace(open + 1, plus - open - 1, name);
      std::free(name);
    }
    if (i > 0) out += '\n';
    out += line;
  }
  std::free(symbols);
  return out;
}

}  // namespace

int taskSlotCapacity() {
  static const int capacity = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set) > 1 ? 1 : 0;
    return std::thread::hardware_concurrency() > 1 ? 1 : 0;
  }();
  return capacity;
}

void taskSlot::put(std::function<void()> task) {
  sync::MutexLock hold(&mu_);
  while (full_) changed_.Wait();
  task_ = std::move(task);
  full_ = true;
  const uint64_t mine = ++puts_;
  changed_.SignalAll();
  if (capacity_ == 0) {
    while (takes_ < mine) changed_.Wait();
  }
}

std::function<void()> taskSlot::take() {
  sync::MutexLock hold(&mu_);
  while (!full_) changed_.Wait();
  std::function<void()> task = std::move(task_);
  task_ = nullptr;
  full_ = false;
  ++takes_;
  changed_.SignalAll();
  return task;
}

void goWorker::handOver(std::function<void()> task) {
  // Only an idle worker is handed a task, and its thread holds the record until it has taken
  // one, so the record is alive here.
  holds_.fetch_add(1, std::memory_order_relaxed);
  task_.put(std::move(task));
  letGo();
}

void goWorker::letGo() {
  Pool* const pool = pool_;
  if (holds_.fetch_sub(1, std::memory_order_acq_rel) == 1) pool->workerCache_.Put(this);
}

void goWorker::run() {
  Pool* const pool = pool_;
  holds_.store(1, std::memory_order_relaxed);  // the thread's; no one else has the record yet
  {
    sync::MutexLock hold(&pool->aliveMu_);
    pool->alive_++;
  }
  try {
    std::thread([this, pool] {
      std::exception_ptr failure;
      std::string trace;
      try {
        for (;;) {
          std::function<void()> task = task_.take();
          if (!task) break;
          task();
          task = nullptr;  // the task's captures go before the worker lies idle
          if (!pool->revertWorker(this)) break;
        }
      } catch (...) {
        failure = std::current_exception();
        trace = stackTrace();
      }
      // The thread's hold goes in there: from then on the record may belong to another
      // worker, and only pool is used.
      pool->workerEnded(this, std::move(failure), trace);
    }).detach();
  } catch (...) {
    holds_.store(0, std::memory_order_relaxed);
    sync::MutexLock hold(&pool->aliveMu_);
    pool->alive_--;
    throw;
  }
}

}  // namespace dulm::workpool
