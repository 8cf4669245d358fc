// The record codec of the store: each stored value is one record in the self-describing
// encoding of platform/codec, carrying the definitions of all its types.
//
// Thread-safe. Every call uses a fresh encoder or decoder; type identifiers come from the one
// process-wide registry.

#ifndef DULM_APP_BUFFER_H_
#define DULM_APP_BUFFER_H_

#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "app/models.h"
#include "config/blacklist.h"
#include "config/config.h"

namespace dulm::app {

// The encoded record; on failure logs the encoder's error at error level and gives empty
// bytes.
std::string Encode(const Value& value);
std::string Encode(const config::BlackList& black);
std::string Encode(const config::TimePoint& time);  // the "inc" and "full" records

// Reads one record from `bytes` into `*target`: fields matched by name, stored fields the
// target lacks skipped, target fields the record lacks kept. On failure logs the decoder's
// error at error level and returns it; empty bytes give "EOF" and leave the target unchanged,
// other failures may leave it filled in part. A time comes back in UTC, in `local` (the Env's
// LocalZone) when its offset is local's at that instant, or else in a fixed zone of its
// offset; a failure leaves the target as it was.
[[nodiscard]] absl::Status Decode(std::string_view bytes, Value* target);
[[nodiscard]] absl::Status Decode(std::string_view bytes, config::BlackList* target);
[[nodiscard]] absl::Status Decode(std::string_view bytes, absl::TimeZone local,
                                  config::TimePoint* target);

}  // namespace dulm::app

#endif  // DULM_APP_BUFFER_H_
