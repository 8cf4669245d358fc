// libFuzzer target: Decode of arbitrary bytes into each stored record.
//
// Beyond not crashing, hanging or allocating without bound, a value that decodes must encode
// again, and that encoding must decode and encode to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/blacklist.h"
#include "fuzz/records.h"

namespace dulm::fuzz {
namespace {

template <typename T>
void RoundTrip(std::string_view in) {
  T first{};
  if (!codec::Decode(in, &first).ok()) return;
  absl::StatusOr<std::string> again = codec::Encode(first);
  if (!again.ok()) std::abort();
  T second{};
  if (!codec::Decode(*again, &second).ok()) std::abort();
  absl::StatusOr<std::string> third = codec::Encode(second);
  if (!third.ok() || *third != *again) std::abort();
}

}  // namespace
}  // namespace dulm::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  dulm::fuzz::RoundTrip<dulm::app::Value>(in);
  dulm::fuzz::RoundTrip<dulm::config::BlackList>(in);
  dulm::fuzz::RoundTrip<dulm::fuzz::Time>(in);
  return 0;
}
