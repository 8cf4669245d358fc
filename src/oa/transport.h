// One HTTPS POST to the OA server's GraphQL endpoint, with a fresh libcurl handle per call.
//
// The peer's certificate and host name are always verified; only https is spoken, redirects
// are not followed, and the whole exchange (connection, TLS, request, answer) has a time limit
// of 10 seconds. Thread-safe.

#ifndef DULM_OA_TRANSPORT_H_
#define DULM_OA_TRANSPORT_H_

#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "oa/endpoint.h"

namespace dulm::oa::internal {

struct Response {
  long status = 0;           // HTTP status code
  std::string content_type;  // the Content-Type header, empty when absent
  std::string body;
};

// The longest answer body accepted by default (the blacklist's); a longer one fails the
// exchange.
inline constexpr size_t kMaxBody = 64 << 20;

struct PostOptions {
  bool close_connection = false;  // ask the server to close the connection after the answer
  Endpoint endpoint;
  // A longer answer body fails the exchange with OutOfRange: "answer body larger than N bytes".
  size_t max_body = kMaxBody;
};

// POSTs `body` as "text/plain; charset=utf-8" with the header "Authorization: " + token to the
// endpoint's base URL + "/graphql.json", accepting a gzip-encoded answer (decoded here). Any
// answer the server gives, whatever its status, is a Response;
// an error means the exchange failed (no connection, TLS refused, time limit, a token that
// cannot stand in a header, or a Retry-After of the server's not yet passed, when nothing is
// sent), and its text starts with Post "<url>": . An answer 429 or 503 with Retry-After holds
// every later request of the process until that time (config::Get().OaOpenAt), at most the
// endpoint's longest_wait.
[[nodiscard]] absl::StatusOr<Response> Post(std::string_view body, std::string_view token,
                                            PostOptions options);

}  // namespace dulm::oa::internal

#endif  // DULM_OA_TRANSPORT_H_
