#include "platform/env/env.h"

#include <thread>

#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "platform/sync/mutex.h"
#include "platform/testing/scoped_env.h"

namespace dulm::env {
namespace {

// However TZ names UTC, the default's zone is one of its own at offset zero, never the UTC zone
// itself, so that a local time stored at offset zero reads back local.
TEST(PosixEnvTest, LocalZoneWhereTZNamesUTCIsNotTheUTCZone) {
  const absl::Time t = absl::FromUnixSeconds(1704135845);
  for (const char* tz : {"UTC", "", ":UTC", "Etc/UTC", "UTC0"}) {
    dulm::testing::ScopedEnv scoped("TZ", tz);
    const absl::TimeZone local = Env::Default()->LocalZone();
    EXPECT_NE(local, absl::UTCTimeZone()) << "TZ=" << tz;
    EXPECT_EQ(local.At(t).offset, 0) << "TZ=" << tz;
  }
  dulm::testing::ScopedEnv scoped("TZ", "Asia/Shanghai");
  EXPECT_EQ(Env::Default()->LocalZone().At(t).offset, 8 * 3600);
}

// A wait ends when its condition holds (asked once when it already does, told by a signal
// otherwise), or once its timeout has passed on the monotonic clock.
TEST(PosixEnvTest, AwaitForEndsWhenDoneOrAfterItsTimeout) {
  Env* env = Env::Default();
  sync::Mutex mu;
  sync::CondVar cv(&mu);
  bool done = false;
  auto is_done = [&] {
    mu.AssertHeld();
    return done;
  };
  sync::MutexLock lock(&mu);

  const absl::Duration began = env->MonotonicNow();
  EXPECT_FALSE(env->AwaitFor(cv, is_done, absl::Milliseconds(30)));
  EXPECT_GE(env->MonotonicNow() - began, absl::Milliseconds(30));
  EXPECT_FALSE(env->AwaitFor(cv, is_done, -absl::Seconds(1)));

  std::thread setter([&] {
    sync::MutexLock inner(&mu);
    done = true;
    cv.SignalAll();
  });
  EXPECT_TRUE(env->AwaitFor(cv, is_done, absl::InfiniteDuration()));
  EXPECT_TRUE(env->AwaitFor(cv, is_done, absl::ZeroDuration()));
  setter.join();  // done is set under mu, which is ours again: the setter has let it go
}

}  // namespace
}  // namespace dulm::env
