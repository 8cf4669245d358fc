#include "workpool/workpool.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "workpool/worker.h"

namespace dulm::workpool {
namespace {

std::once_flag defaultPoolOnce;
Pool* defaultPool = nullptr;  // lives as long as the process; never destroyed

Pool& pool() {
  std::call_once(defaultPoolOnce, [] {
    (void)taskSlotCapacity();
    (void)defaultLogger();
    absl::StatusOr<std::unique_ptr<Pool>> p = NewPool(kDefaultPoolSize);
    if (!p.ok()) {
      // Cannot happen with no options; nothing runs without this pool.
      std::fprintf(stderr, "workpool: %s\n", p.status().ToString().c_str());
      std::fflush(stderr);
      std::_Exit(1);
    }
    defaultPool = p->release();
  });
  return *defaultPool;
}

}  // namespace

void InitDefaultPool() { (void)pool(); }

absl::Status Submit(std::function<void()> task) { return pool().Submit(std::move(task)); }

}  // namespace dulm::workpool
