#include "app/buffer.h"

#include "absl/time/time.h"
#include "platform/codec/codec.h"
#include "platform/codec/timeform.h"

// The time value's description: it writes its own byte form. A time reads back in the zone
// the target holds when its offset is that zone's at that instant (Decode puts the local zone
// it is given there first).
namespace dulm::config {
namespace {

absl::StatusOr<std::string> MarshalTimePoint(const TimePoint& t) {
  return codec::MarshalTime(t.time, t.zone);
}

absl::Status UnmarshalTimePoint(std::string_view form, TimePoint* t) {
  return codec::UnmarshalTime(form, t->zone, &t->time, &t->zone);
}

}  // namespace

const codec::Type& CodecType(const TimePoint*) {
  static const codec::Type* type = new codec::Type(
      codec::SelfType<TimePoint, MarshalTimePoint, UnmarshalTimePoint>("Time", "time.Time"));
  return *type;
}

}  // namespace dulm::config

namespace dulm::app {
namespace {

template <typename T>
std::string EncodeRecord(const T& record) {
  absl::StatusOr<std::string> bytes = codec::Encode(record);
  if (!bytes.ok()) {
    config::Log().Error(bytes.status());
    return "";
  }
  return *std::move(bytes);
}

template <typename T>
absl::Status DecodeRecord(std::string_view bytes, T* target) {
  absl::Status s = codec::Decode(bytes, target);
  if (!s.ok()) config::Log().Error(s);
  return s;
}

}  // namespace

std::string Encode(const Value& value) { return EncodeRecord(value); }
std::string Encode(const config::BlackList& black) { return EncodeRecord(black); }
std::string Encode(const config::TimePoint& time) { return EncodeRecord(time); }

absl::Status Decode(std::string_view bytes, Value* target) { return DecodeRecord(bytes, target); }
absl::Status Decode(std::string_view bytes, config::BlackList* target) {
  return DecodeRecord(bytes, target);
}
absl::Status Decode(std::string_view bytes, absl::TimeZone local, config::TimePoint* target) {
  config::TimePoint t = *target;
  t.zone = local;
  absl::Status s = DecodeRecord(bytes, &t);
  if (s.ok()) *target = t;
  return s;
}

}  // namespace dulm::app
