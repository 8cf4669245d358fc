// Where the OA client sends its requests, for tests that run a stand-in server.

#ifndef DULM_OA_ENDPOINT_H_
#define DULM_OA_ENDPOINT_H_

#include <string>

#include "absl/time/time.h"

namespace dulm::oa {

// From now on the client posts to `base_url` + "/graphql.json", verifies the server against
// `ca_file` and gives up after `timeout`, instead of the build-time settings and 10 seconds.
// Thread-safe; a call in flight keeps the endpoint it started with.
void SetEndpointForTest(std::string base_url, std::string ca_file,
                        absl::Duration timeout = absl::Seconds(10));

// Back to the build-time settings.
void ResetEndpointForTest();

}  // namespace dulm::oa

#endif  // DULM_OA_ENDPOINT_H_
