// The local expiry check of the bearer token.

#ifndef DULM_OA_TOKEN_H_
#define DULM_OA_TOKEN_H_

#include <string>
#include <string_view>

#include "absl/time/time.h"

namespace dulm::oa {

// True when `token` is a JSON Web Token whose "exp" has not passed at `now`. The signature is
// not verified and the header's "alg" not looked at. The token must be three parts joined by
// ".", the first two base64url without padding and each a JSON object; "exp" must be a
// non-zero JSON number of seconds since 1970-01-01 00:00:00 UTC, its fraction cut off. The
// token is expired from the first instant after the whole second that "exp" names. Anything
// else (empty, malformed, no "exp") gives false. Thread-safe.
bool TokenCheck(std::string_view token, absl::Time now);

// The token file as each check reads it: its first line (as utils::ReadFirstLine reads it,
// from at most its first 64 KiB; empty when there is none) and, when that is no usable token at
// `now`, one warning text that names the file:
//   "token: file=<path> state=missing"
//   "token: file=<path> state=unreadable error=<the error's text>"   (a symbolic link, a FIFO,
//                                     a directory: anything but a regular file is refused)
//   "token: file=<path> state=malformed"             (empty, not a JWT, no usable "exp")
//   "token: file=<path> state=expired expired=<time>"   (exp, local time, RFC 3339)
// Empty warning otherwise.
enum class TokenState { kValid, kMissing, kUnreadable, kMalformed, kExpired };
// "valid", "missing", "unreadable", "malformed", "expired".
std::string_view TokenStateName(TokenState state);
struct TokenFile {
  std::string token;
  std::string warning;
  TokenState state = TokenState::kMissing;
  // "exp": the token is good to the end of that second. InfinitePast when it names none.
  absl::Time valid_until = absl::InfinitePast();
};
TokenFile ReadTokenFile(const std::string& path, absl::Time now);

}  // namespace dulm::oa

#endif  // DULM_OA_TOKEN_H_
