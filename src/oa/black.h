// The blacklist query.

#ifndef DULM_OA_BLACK_H_
#define DULM_OA_BLACK_H_

#include <string_view>

#include "absl/status/statusor.h"
#include "config/blacklist.h"

namespace dulm::oa {

// The blacklist the OA server holds, or the empty one (no rows, Results 0, Success false) when
// nothing usable came back. Sends nothing when TokenCheck() fails. Logs "GetBlackList: %+v"
// at error level only when the exchange failed or a successful answer's JSON was unusable;
// other refusals (token, status, content type) are silent. Thread-safe; a fresh client per
// call.
config::BlackList GetBlackList();

namespace internal {

// The 97-byte GraphQL query that GetBlackList posts.
inline constexpr std::string_view kBlackListQuery =
    "{queryDiskIllegalSoftware(action:\"findList\")"
    "{rows{name,illegalSoftwareName,concurrence},results}}";

// True for a content type application/<subtype> or text/<subtype> whose subtype contains
// "json" (letter case ignored, parameters allowed).
bool IsJsonContentType(std::string_view content_type);

// Reads the JSON wire form of a BlackList: member names matched to fields without regard to
// letter case (an exact match wins), unknown members ignored, absent or null members leave
// the field as it is. A member of the wrong JSON type or malformed JSON is an error.
[[nodiscard]] absl::StatusOr<config::BlackList> DecodeBlackList(std::string_view body);

}  // namespace internal
}  // namespace dulm::oa

#endif  // DULM_OA_BLACK_H_
