#include "platform/sync/mutex.h"

#include <thread>

#include "absl/time/clock.h"
#include "gtest/gtest.h"

namespace dulm::sync {
namespace {

TEST(CondVarTest, SignalAllWakesAWaiterThatSeesTheChange) {
  Mutex mu;
  CondVar cv(&mu);
  bool ready = false;
  std::thread setter([&] {
    MutexLock lock(&mu);
    ready = true;
    cv.SignalAll();
  });
  {
    MutexLock lock(&mu);
    while (!ready) cv.Wait();
    EXPECT_TRUE(ready);
  }
  setter.join();
}

TEST(CondVarTest, WaitUntilReturnsFalseOncePastTheDeadline) {
  Mutex mu;
  CondVar cv(&mu);
  MutexLock lock(&mu);
  EXPECT_FALSE(cv.WaitUntil(absl::Now() - absl::Seconds(1)));
}

}  // namespace
}  // namespace dulm::sync
