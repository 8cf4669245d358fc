// JSON Web Tokens for tests: unsigned (the agent only reads a token's claims), built from text.

#ifndef DULM_PLATFORM_TESTING_JWT_H_
#define DULM_PLATFORM_TESTING_JWT_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace dulm::testing {

inline constexpr char kJwtHeader[] = R"({"alg":"HS256","typ":"JWT"})";

// `bytes` in the URL-safe base64 alphabet, without padding.
std::string Base64Url(std::string_view bytes);

// header.claims.signature, with `header` and `claims` encoded and `signature` as given.
std::string Jwt(std::string_view claims, std::string_view header = kJwtHeader,
                std::string_view signature = "c2lnbmF0dXJl");

// A token for "pc-7" that expires `seconds` from now (in the past when negative), with the
// header {"alg":"<alg>","typ":"JWT"}.
std::string TokenExpiringIn(int64_t seconds, std::string_view alg = "HS256",
                            std::string_view signature = "c2ln");

}  // namespace dulm::testing

#endif  // DULM_PLATFORM_TESTING_JWT_H_
