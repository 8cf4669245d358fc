// The stored records as the fuzz programs see them: Value and BlackList with their real
// descriptions, and the time value described as the store describes it, read back in UTC.
// (The logging wrappers of app/buffer.h are left out; they only add a log line.)

#ifndef DULM_FUZZ_RECORDS_H_
#define DULM_FUZZ_RECORDS_H_

#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "app/models.h"
#include "platform/codec/codec.h"
#include "platform/codec/timeform.h"

namespace dulm::fuzz {

struct Time {
  absl::Time time;
  absl::TimeZone zone;
};

inline absl::StatusOr<std::string> MarshalFuzzTime(const Time& t) {
  return codec::MarshalTime(t.time, t.zone);
}

inline absl::Status UnmarshalFuzzTime(std::string_view form, Time* t) {
  return codec::UnmarshalTime(form, absl::UTCTimeZone(), &t->time, &t->zone);
}

inline const codec::Type& CodecType(const Time*) {
  static const codec::Type* type = new codec::Type(
      codec::SelfType<Time, MarshalFuzzTime, UnmarshalFuzzTime>("Time", "time.Time"));
  return *type;
}

}  // namespace dulm::fuzz

#endif  // DULM_FUZZ_RECORDS_H_
