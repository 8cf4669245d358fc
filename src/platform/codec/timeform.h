// The byte form of a point in time with its zone, as a self-encoding type writes it.
//
//   form   := version(1) seconds(8) nanoseconds(4) offset-minutes(2)          ; version 1
//          |  version(2) seconds(8) nanoseconds(4) offset-minutes(2) offset-seconds(1)
//   seconds: since 0001-01-01 00:00:00 UTC, signed big-endian
//   nanoseconds: within the second, big-endian, below 1e9
//   offset-minutes: the zone's offset east of UTC at that instant, signed big-endian; -1 when
//     the time carries the UTC zone itself (a zone at offset zero that is not UTC, such as
//     Etc/UTC loaded from the zone database, writes 0)
//   offset-seconds: signed; version 2 is written when the offset is not whole minutes

#ifndef DULM_PLATFORM_CODEC_TIMEFORM_H_
#define DULM_PLATFORM_CODEC_TIMEFORM_H_

#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace dulm::codec {

// The byte form of `t` read in `zone`. Fails for an infinite time or one past the seconds'
// range, and for an offset of exactly -1 minute, which the form cannot tell from UTC.
[[nodiscard]] absl::StatusOr<std::string> MarshalTime(absl::Time t, absl::TimeZone zone);

// Reads a byte form back. The zone is UTC for the marker -1, `local` when the offset equals
// `local`'s offset at that instant, and otherwise a fixed zone of that offset. Offsets beyond
// 24 hours and nanoseconds from 1e9 on are refused.
[[nodiscard]] absl::Status UnmarshalTime(std::string_view form, absl::TimeZone local,
                                         absl::Time* t, absl::TimeZone* zone);

}  // namespace dulm::codec

#endif  // DULM_PLATFORM_CODEC_TIMEFORM_H_
