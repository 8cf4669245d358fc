// The start-up status report to the companion program.

#ifndef DULM_HTTP_STATUS_REPORT_H_
#define DULM_HTTP_STATUS_REPORT_H_

#include <cstdint>
#include <string>

#include "absl/status/status.h"
#include "absl/time/time.h"

namespace dulm::http {

// Sends PUT http://<host>:<port>/dulmstatus with Content-Type
// application/x-www-form-urlencoded and the body "status=<status>", and waits for the head of
// the answer, which is then dropped unread. Connecting, sending and the answer must all be done
// within `timeout`, so a peer that accepts and never answers cannot hold the caller. Returns
// the first failure; the answer's status code is not looked at.
[[nodiscard]] absl::Status SendStatusReport(const std::string& host, uint16_t port,
                                            uint32_t status, absl::Duration timeout);

}  // namespace dulm::http

#endif  // DULM_HTTP_STATUS_REPORT_H_
