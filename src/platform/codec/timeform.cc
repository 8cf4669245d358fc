/*
 * Converts a time and its zone to and from a compact big-endian form: a version byte, 8 bytes of
 * seconds since year one, 4 of nanoseconds and 2 of zone offset in minutes. Version 2 adds a byte
 * for offsets that aren't whole minutes. Only the offset is kept, not the zone's name or rules.
 */
#include "platform/codec/timeform.h"

#include <cstdint>
#include <limits>

namespace dulm::codec {
namespace {

// Seconds from 0001-01-01 00:00:00 UTC to the Unix epoch.
constexpr int64_t kUnixToYearOne = 62135596800;
constexpr int kUTCMarker = -1;  // offset-minutes of a time in UTC itself

void PutBig(std::string* out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint64_t GetBig(std::string_view in, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(in[i]);
  return v;
}

absl::Status Bad(std::string_view why) {
  return absl::InvalidArgumentError("Time.UnmarshalBinary: " + std::string(why));
}

}  // namespace

absl::StatusOr<std::string> MarshalTime(absl::Time t, absl::TimeZone zone) {
  if (t == absl::InfiniteFuture() || t == absl::InfinitePast()) {
    return absl::InvalidArgumentError("Time.MarshalBinary: infinite time");
  }
  int64_t unix = absl::ToUnixSeconds(t);  // rounds toward the past, so nanos stay positive
  // Guards the addition of kUnixToYearOne below against overflow.
  if (unix > std::numeric_limits<int64_t>::max() - kUnixToYearOne) {
    return absl::InvalidArgumentError("Time.MarshalBinary: time out of range");
  }
  int64_t nanos = absl::ToInt64Nanoseconds(t - absl::FromUnixSeconds(unix));

  int offset_minutes = kUTCMarker;
  int offset_seconds = 0;
  if (zone != absl::UTCTimeZone()) {
    int offset = zone.At(t).offset;
    // An offset of exactly -60 seconds would read back as the UTC marker. One of -90 is fine: it
    // is stored as -1 minute and -30 seconds.
    if (offset == kUTCMarker * 60) {
      return absl::InvalidArgumentError("Time.MarshalBinary: unexpected zone offset");
    }
    // Division truncates toward zero, so both parts share a sign and add up again: -3630 gives -60
    // minutes and -30 seconds.
    offset_minutes = offset / 60;
    offset_seconds = offset % 60;
  }
  std::string out;
  out.push_back(offset_seconds == 0 ? 1 : 2);
  PutBig(&out, static_cast<uint64_t>(unix + kUnixToYearOne), 8);
  PutBig(&out, static_cast<uint64_t>(nanos), 4);
  PutBig(&out, static_cast<uint16_t>(static_cast<int16_t>(offset_minutes)), 2);
  if (offset_seconds != 0) out.push_back(static_cast<char>(static_cast<int8_t>(offset_seconds)));
  return out;
}

absl::Status UnmarshalTime(std::string_view form, absl::TimeZone local, absl::Time* t,
                           absl::TimeZone* zone) {
  if (form.empty()) return Bad("no data");
  int version = static_cast<uint8_t>(form[0]);
  if (version != 1 && version != 2) return Bad("unsupported version");
  // The reads below index the form directly and rely on this length: 1 + 8 + 4 + 2 is 15, plus one
  // byte in version 2.
  if (form.size() != (version == 1 ? 15u : 16u)) return Bad("invalid length");

  int64_t seconds = static_cast<int64_t>(GetBig(form.substr(1), 8));
  uint32_t nanos = static_cast<uint32_t>(GetBig(form.substr(9), 4));
  int offset = static_cast<int16_t>(GetBig(form.substr(13), 2)) * 60;
  if (version == 2) offset += static_cast<int8_t>(form[15]);
  if (nanos >= 1000000000) return Bad("invalid nanoseconds");
  if (offset > 24 * 3600 || offset < -24 * 3600) return Bad("zone offset out of range");
  if (seconds < std::numeric_limits<int64_t>::min() + kUnixToYearOne) {
    return Bad("time out of range");
  }

  absl::Time when = absl::FromUnixSeconds(seconds - kUnixToYearOne) + absl::Nanoseconds(nanos);
  // The local zone is chosen only if its offset at this very instant matches; otherwise a fixed
  // offset stands in. The outputs are set after the last check, so a failure leaves them
  // untouched.
  if (offset == kUTCMarker * 60) {
    *zone = absl::UTCTimeZone();
  } else if (local.At(when).offset == offset) {
    *zone = local;
  } else {
    *zone = absl::FixedTimeZone(offset);
  }
  *t = when;
  return absl::OkStatus();
}

}  // namespace dulm::codec
