#include "platform/env/env.h"

#include "absl/time/time.h"
#include "gtest/gtest.h"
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

}  // namespace
}  // namespace dulm::env
