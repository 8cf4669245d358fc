#include "oa/black.h"

#include <string>
#include <utility>

#include "absl/status/status.h"
#include "config/config.h"
#include "oa/token.h"
#include "oa/transport.h"

namespace dulm::oa {

bool TokenCheck() { return TokenCheck(config::Get().Token.Get(), absl::Now()); }

config::BlackList GetBlackList(env::Env* env, const Endpoint& endpoint) {
  const std::string token = config::Get().Token.Get();  // one read for the whole call
  if (!TokenCheck(token, env->Now())) return config::BlackList{};

  absl::StatusOr<internal::Response> resp =
      internal::Post(internal::kBlackListQuery, token,
                     internal::PostOptions{.endpoint = endpoint});
  absl::StatusOr<config::BlackList> decoded = config::BlackList{};
  internal::EmptyPatternRows emptied;
  if (resp.ok() && resp->status >= 200 && resp->status <= 299 &&
      internal::IsJsonContentType(resp->content_type)) {
    decoded = internal::DecodeBlackList(resp->body, &emptied);
  }
  if (!resp.ok() || !decoded.ok()) {
    config::Log().Errorf("GetBlackList: %+v", resp.ok() ? decoded.status() : resp.status());
    return config::BlackList{};
  }
  if (resp->status != 200) return config::BlackList{};
  if (emptied.count > 0) {
    config::Log().Logf(log::Level::kWarning, "GetBlackList: empty patterns dropped in %d rows: %s",
                       emptied.count, internal::DescribeRows(emptied));
  }
  return *std::move(decoded);
}

}  // namespace dulm::oa
