#include "platform/testing/jwt.h"

#include "absl/time/clock.h"
#include "absl/time/time.h"

namespace dulm::testing {

std::string Base64Url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

std::string Jwt(std::string_view claims, std::string_view header, std::string_view signature) {
  return Base64Url(header) + "." + Base64Url(claims) + "." + std::string(signature);
}

std::string TokenExpiringIn(int64_t seconds, std::string_view alg, std::string_view signature) {
  const int64_t exp = absl::ToUnixSeconds(absl::Now()) + seconds;
  return Jwt(R"({"sub":"pc-7","exp":)" + std::to_string(exp) + "}",
             R"({"alg":")" + std::string(alg) + R"(","typ":"JWT"})", signature);
}

}  // namespace dulm::testing
