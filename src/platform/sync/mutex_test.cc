/*
 * Exercises CondVar with a second thread that signals and with timeouts that nobody signals,
 * holding the mutex around each wait.
 */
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
    // If the setter locks first, ready is already true and the loop never waits.
    MutexLock lock(&mu);
    while (!ready) cv.Wait();
    EXPECT_TRUE(ready);
  }
  setter.join();
}

TEST(CondVarTest, WaitForReturnsFalseOnceItsTimeoutHasPassed) {
  Mutex mu;
  CondVar cv(&mu);
  MutexLock lock(&mu);
  EXPECT_FALSE(cv.WaitFor(-absl::Seconds(1)));
  EXPECT_FALSE(cv.WaitFor(absl::Milliseconds(1)));
}

}  // namespace
}  // namespace dulm::sync
