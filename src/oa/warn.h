// The findings as JSON text, and their upload to the OA server.

#ifndef DULM_OA_WARN_H_
#define DULM_OA_WARN_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "oa/endpoint.h"

namespace dulm::oa {

// The JSON text of one finding: {"Name":<name>,"Path":[<path>,...]}, no white space, strings
// escaped as jsontext::AppendString does (so < > & U+2028 U+2029 are \u escapes and bytes
// that are not UTF-8 become \ufffd).
std::string WarnInfoText(std::string_view name, const std::vector<std::string>& paths);

// Reports the findings (JSON texts of WarnInfoText) with the local time of `reported` (seconds
// since 1970-01-01 00:00:00 UTC) in one GraphQL mutation, also when there are none. Always
// sent, whatever the token's expiry. OK when the answer, white space trimmed, holds the
// success marker, whatever its status; otherwise an error whose text is that trimmed answer
// (possibly empty), or the failure of the exchange ("upload answer too large" for an answer
// of more than kMaxUploadAnswer bytes). Logs the body at info level, the answer at
// info level and any failure at error level; never the token. Sent to `endpoint`. Thread-safe.
[[nodiscard]] absl::Status UpdateWarnLists(const std::vector<std::string>& findings,
                                           int64_t reported, const Endpoint& endpoint);

namespace internal {

// The longest upload answer taken; it is logged and becomes the "error" record's text.
inline constexpr size_t kMaxUploadAnswer = 1 << 20;

// What an accepting answer contains.
inline constexpr std::string_view kSuccessMarker = R"({"update":1},"success":true)";

// The mutation UpdateWarnLists posts: the message {"warnLists":[...], "warnTime":"..."} as the
// GraphQL string argument msg, every backslash of a finding doubled and every double quote
// escaped.
std::string UploadBody(const std::vector<std::string>& findings, std::string_view time_text);

// `s` without white space at either end: ASCII white space, U+0085, U+00A0 and the Unicode
// space separators, line and paragraph separators.
std::string_view TrimSpace(std::string_view s);

}  // namespace internal
}  // namespace dulm::oa

#endif  // DULM_OA_WARN_H_
