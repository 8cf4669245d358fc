// The control server of the agent: port draw, announcement, status report, first check, and
// serving on 127.0.0.1.
//
// Start here. handlers.h has the four endpoints, router.h the routing rules, server.h the
// HTTP limits and timeouts.

#ifndef DULM_HTTP_START_HTTP_SERVER_H_
#define DULM_HTTP_START_HTTP_SERVER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "absl/time/time.h"
#include "http/router.h"

namespace dulm::http {

// The companion program's address, and the longest the status report may take.
inline constexpr char kCompanionHost[] = "127.0.0.1";
inline constexpr uint16_t kCompanionPort = 18099;
inline constexpr absl::Duration kStatusReportTimeout = absl::Seconds(3);

// The router of the control interface: "/exit" GET, "/check" POST, "/start" POST, "/status"
// GET, each with OPTIONS, in this order, with the CORS-methods step.
std::unique_ptr<Router> NewRouter();

// In this order: draws n uniformly from 0..9999 and sets config Port to 50000 + n; logs
// "<RunDir>dulm.sock: 127.0.0.1:5nnnn" at info level; writes the port file RunDir +
// "dulm.sock" with the port (failure ignored); sends the status report to the companion
// program (failure ignored, silent); hands runCheck to the default pool (refusal ignored);
// listens on 127.0.0.1 at the port and serves. Holds the caller for as long as it serves.
// When listening or serving fails, logs the error's text at info level and returns; there is
// no retry on another port. `on_serving`, when given, runs once the port listens, before the
// first request is served.
void StartHttpServer(const std::function<void()>& on_serving = {});

// The draw; an empty function restores the random one.
void SetDrawForTest(std::function<int()> draw);
// Where the status report goes; port 0 restores the companion program's address.
void SetCompanionForTest(std::string host, uint16_t port);
// Makes a running StartHttpServer return (it logs "http: Server closed"); no effect when none
// runs.
void ShutdownHttpServerForTest();

}  // namespace dulm::http

#endif  // DULM_HTTP_START_HTTP_SERVER_H_
