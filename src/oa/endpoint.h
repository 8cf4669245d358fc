// Where the OA client sends its requests.

#ifndef DULM_OA_ENDPOINT_H_
#define DULM_OA_ENDPOINT_H_

#include <string>

#include "absl/time/time.h"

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

// The build-time settings (DULM_OA_BASE_URL, DULM_OA_CA_FILE) and 10 seconds.
Endpoint DefaultEndpoint();

}  // namespace dulm::oa

#endif  // DULM_OA_ENDPOINT_H_
