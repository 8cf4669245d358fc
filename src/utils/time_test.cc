/*
 * Checks UnixToStr under two time zones, before and after the epoch.
 */
#include "utils/time.h"

#include <stdlib.h>

#include "gtest/gtest.h"

namespace dulm::utils {
namespace {

TEST(UnixToStrTest, LocalZone) {
  const char* old = ::getenv("TZ");
  // Copied, because setenv may invalidate the pointer getenv gave.
  std::string saved = old ? old : "";
  ::setenv("TZ", "UTC", 1);
  EXPECT_EQ("1970-01-01 00:00:00", UnixToStr(0));
  EXPECT_EQ("2001-09-09 01:46:40", UnixToStr(1000000000));
  EXPECT_EQ("1969-12-31 23:59:59", UnixToStr(-1));
  ::setenv("TZ", "Asia/Shanghai", 1);
  // Eight hours ahead of UTC, so a zone kept from the earlier calls would fail here.
  EXPECT_EQ("1970-01-01 08:00:00", UnixToStr(0));
  if (old) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
}

}  // namespace
}  // namespace dulm::utils
