// The blacklist query.

#ifndef DULM_OA_BLACK_H_
#define DULM_OA_BLACK_H_

#include <string_view>

#include "config/blacklist.h"
#include "oa/black_decode.h"  // the answer's wire form
#include "oa/endpoint.h"
#include "platform/env/env.h"

namespace dulm::oa {

// TokenCheck (oa/token.h) of config's Token at the current time.
bool TokenCheck();

// The blacklist the OA server holds, or the empty one (no rows, Results 0, Success false) when
// nothing usable came back, asking `endpoint`. Sends nothing when the token check fails at
// env's Now(). Logs
// "GetBlackList: %+v" at error level only when the exchange failed or a successful answer's
// JSON was unusable; other refusals (token, status, content type) are silent. A usable answer
// with empty patterns gives one warning line naming the rows they were dropped from:
//   GetBlackList: empty patterns dropped in 2 rows: #1 "A", #4 ""
// Thread-safe; a fresh client per call.
config::BlackList GetBlackList(env::Env* env, const Endpoint& endpoint);

namespace internal {

// The 97-byte GraphQL query that GetBlackList posts.
inline constexpr std::string_view kBlackListQuery =
    "{queryDiskIllegalSoftware(action:\"findList\")"
    "{rows{name,illegalSoftwareName,concurrence},results}}";

}  // namespace internal
}  // namespace dulm::oa

#endif  // DULM_OA_BLACK_H_
