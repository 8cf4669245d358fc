// Where the OA client sends its requests.

#ifndef DULM_OA_ENDPOINT_H_
#define DULM_OA_ENDPOINT_H_

#include <string>

#include "absl/time/time.h"
#include "config/settings.h"

namespace dulm::oa {

// The client posts to `base_url` + "/graphql.json", verifies the server against `ca_file` (empty:
// the system's certificate store) and gives up after `timeout`. A Retry-After longer than
// `longest_wait` (the period of the scheduled checks) counts as that long.
struct Endpoint {
  std::string base_url;
  std::string ca_file;
  absl::Duration timeout = absl::Seconds(10);
  absl::Duration longest_wait = absl::Hours(24);
};

// The server of `settings` (oa_url, oa_ca_file) and 10 seconds.
Endpoint EndpointOf(const config::Settings& settings);

}  // namespace dulm::oa

#endif  // DULM_OA_ENDPOINT_H_
