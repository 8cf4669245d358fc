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
#include "http/handlers.h"
#include "http/router.h"
#include "http/server.h"
#include "platform/env/env.h"
#include "platform/sync/mutex.h"

namespace dulm::http {

// The longest the status report to the companion program (kCompanionHost, kCompanionPort of
// handlers.h) may take.
inline constexpr absl::Duration kStatusReportTimeout = absl::Seconds(3);

// The router of the control interface: "/exit" GET, "/check" POST, "/start" POST, "/status"
// GET, each with OPTIONS, in this order, with the CORS-methods step; served by `handlers`.
std::unique_ptr<Router> NewRouter(const Handlers& handlers);

// Makes a running StartHttpServer return, from another thread. Thread-safe.
class Shutdown {
 public:
  // The StartHttpServer given this returns (it logs "http: Server closed") once it serves; no
  // effect before it listens or after it returned.
  void Now();

 private:
  friend class Serving;
  sync::Mutex mu_;
  Server* serving_ GUARDED_BY(mu_) = nullptr;
};

// What the control server works with besides its Handlers; each member left as it is is the
// agent's own.
struct ControlOptions {
  std::string companion_host = kCompanionHost;  // where the status report goes
  uint16_t companion_port = kCompanionPort;
  Shutdown* shutdown = nullptr;  // not owned; null: none
};

// How long a request waits for its caller's uid: /exit decides on it (kExitUidWait), /start
// and /check only log it (kLoggedUidWait).
inline constexpr absl::Duration kExitUidWait = absl::Seconds(2);
inline constexpr absl::Duration kLoggedUidWait = absl::Milliseconds(200);

// The options of the control server: the server's defaults, and each connection's caller
// looked up (CallerUid) once, off the I/O threads; only /exit, /start and /check wait for it.
ServerOptions ControlServerOptions();

// Serves `handlers` (the process's one Handlers, whose Env draws the port). In this order:
// draws n uniformly from 0..9999 and sets config Port to 50000 + n; logs
// "<RunDir>dulm.sock: 127.0.0.1:5nnnn" at info level; writes the port file RunDir +
// "dulm.sock" with the port (failure ignored); sends the status report to the companion
// program (failure ignored, silent); hands handlers.runCheck to the default pool (a refusal
// is logged: "first check not started: <the system's text>"); listens on 127.0.0.1 at the port and serves. Holds the caller for as long as it
// serves. When listening or serving fails, logs the error's text at info level and returns;
// there is no retry on another port. `on_serving`, when given, runs once the port listens,
// before the first request is served.
void StartHttpServer(const Handlers& handlers, const ControlOptions& options = {},
                     const std::function<void()>& on_serving = {});

}  // namespace dulm::http

#endif  // DULM_HTTP_START_HTTP_SERVER_H_
