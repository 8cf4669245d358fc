// libFuzzer target: DecodeBlackList of arbitrary bytes, as an OA server could answer.
//
// Beyond not crashing, hanging or allocating without bound: an answer that decodes is valid
// JSON for the reader, every kept row has patterns and none of them is empty, and the rows
// named for the warning line are at most kNamed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "oa/black_decode.h"
#include "oa/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dulm::oa::internal;  // NOLINT
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  EmptyPatternRows emptied;
  absl::StatusOr<dulm::config::BlackList> bl = DecodeBlackList(in, &emptied);
  if (emptied.named.size() > EmptyPatternRows::kNamed || emptied.named.size() > emptied.count) {
    std::abort();
  }
  (void)DescribeRows(emptied);
  if (!bl.ok()) return 0;
  JsonReader grammar(in);
  if (!grammar.Skip().ok() || !grammar.Finish().ok()) std::abort();
  for (const dulm::config::QdistRow& row : bl->QueryDiskIllegalSoftware.Rows) {
    std::string patterns = row.IllegalSoftwareName;
    if (patterns.empty() || DropEmptyPatterns(&patterns)) std::abort();
  }
  return 0;
}
