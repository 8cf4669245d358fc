// libFuzzer target: TokenCheck of arbitrary tokens, and of tokens whose claims are arbitrary
// bytes (the first input byte chooses which), as a token file could hold.
//
// Beyond not crashing, hanging or allocating without bound: a token valid at some time is
// valid at every earlier time.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "oa/token.h"
#include "platform/testing/jwt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string token =
      data[0] & 1 ? "eyJhbGciOiJIUzI1NiJ9." + dulm::testing::Base64Url(rest) + ".c2ln" : std::string(rest);
  const absl::Time later = absl::FromUnixSeconds(1721830778);
  const absl::Time earlier = absl::FromUnixSeconds(-1721830778);
  if (dulm::oa::TokenCheck(token, later) && !dulm::oa::TokenCheck(token, earlier)) std::abort();
  return 0;
}
