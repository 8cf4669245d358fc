/*
 * Formats a Unix time as local calendar text.
 */
#include "utils/time.h"

#include <cstdio>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"

namespace dulm::utils {

std::string UnixToStr(int64_t seconds) {
  absl::CivilSecond c = absl::ToCivilSecond(absl::FromUnixSeconds(seconds), absl::LocalTimeZone());
  // The year is 64 bits wide; 48 bytes hold even a signed 19-digit one with the rest.
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d",
                static_cast<long long>(c.year()), c.month(), c.day(), c.hour(), c.minute(),
                c.second());
  return buf;
}

}  // namespace dulm::utils
