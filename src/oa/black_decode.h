// The JSON wire form of a BlackList as the OA server answers it.

#ifndef DULM_OA_BLACK_DECODE_H_
#define DULM_OA_BLACK_DECODE_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "config/blacklist.h"

namespace dulm::oa::internal {

// True for a content type application/<subtype> or text/<subtype> whose subtype contains
// "json" (letter case ignored, parameters allowed).
bool IsJsonContentType(std::string_view content_type);

// The rows of an answer that held empty patterns: how many, and the number (from 1, in the
// answer's order) and name of the first kNamed of them.
struct EmptyPatternRows {
  static constexpr size_t kNamed = 10;
  size_t count = 0;
  std::vector<std::pair<size_t, std::string>> named;
};

// Reads the JSON wire form of a BlackList: member names matched to fields without regard to
// letter case; of repeated members naming one field the last wins (a repeated
// queryDiskIllegalSoftware or rows replaces what the earlier one gave); absent or null members
// leave the field as it is; unknown members are skipped whatever they hold, unconverted. A
// member of the wrong JSON type, malformed JSON, or arrays and objects nested deeper than 64
// levels make the answer unusable (a syntax error wins over a type error). Reads only what it
// keeps, so it needs memory for the rows, not for a document of the body.
// Empty patterns are dropped from each row's IllegalSoftwareName ("a,,b," gives "a,b"), and a
// row left without patterns is dropped; *emptied (when not null) tells which rows had them.
[[nodiscard]] absl::StatusOr<config::BlackList> DecodeBlackList(
    std::string_view body, EmptyPatternRows* emptied = nullptr);

// The rows as one warning line names them: `#3 "QQ", #7 ""` and " and N more" past kNamed.
std::string DescribeRows(const EmptyPatternRows& rows);

// Removes the empty patterns from a ","-separated list; true when it held any.
bool DropEmptyPatterns(std::string* patterns);

}  // namespace dulm::oa::internal

#endif  // DULM_OA_BLACK_DECODE_H_
