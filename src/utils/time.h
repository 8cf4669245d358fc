// Text forms of points in time.

#ifndef DULM_UTILS_TIME_H_
#define DULM_UTILS_TIME_H_

#include <cstdint>
#include <string>

namespace dulm::utils {

// The instant `seconds` after 1970-01-01 00:00:00 UTC in the process's local time zone (the TZ
// variable, else the system's zone), as "2006-01-02 15:04:05".
std::string UnixToStr(int64_t seconds);

}  // namespace dulm::utils

#endif  // DULM_UTILS_TIME_H_
