// The four control endpoints, and the check task that the first check of a run, `start`, the
// schedule and the watch hand to the default pool. The process has one Handlers: the service
// builds it and hands it to the control server and to its own triggers of checks.
//
// Every handler first sets the cross-origin headers with setupCORS and answers OPTIONS with
// them alone (status 200, empty body). Otherwise it replies with a JSON object whose keys are
// in ascending order, without spaces or line end:
//   status (GET /status)  {"code":200,"status":N}
//   exit   (GET /exit)    {"code":200,"status":1}; the process ends with status 0 about 2 s
//                         later, without clean-up (at once after the reply when the pool
//                         refuses the task that waits, which is logged). From a caller that
//                         ExitPolicy does not allow: 403 {"code":403,"msg":"forbidden",
//                         "status":N}, a line "exit refused: ..." naming the caller, and the
//                         agent goes on
//   start  (POST /start)  {"code":200,"msg":"checking","status":2} when it changed Status to
//                         StatusChecking (one compare-and-swap, so of simultaneous starts one
//                         wins) and handed a check to the pool; {"code":200,"msg":"busy",
//                         "status":2} when a started check still runs, and
//                         {"code":200,"msg":"busy","status":N} with the Status put back when
//                         the pool refused the check
//   check  (POST /check)  {"code":200,"msg":"warning","status":N} when the store holds a
//                         "warning" record that decodes, else "msg":""
// The check that `start` accepted sets Status back from StatusChecking to StatusIdle when it
// ends (an exit accepted meanwhile keeps StatusExiting); when the pool refuses that check,
// StartCheck logs "check not started: <the system's text>" and puts back the Status it
// replaced.
//
// Handlers run on the server's I/O threads and never wait for a check.

#ifndef DULM_HTTP_HANDLERS_H_
#define DULM_HTTP_HANDLERS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "app/listenapp.h"
#include "http/router.h"
#include "oa/pacing.h"
#include "platform/env/env.h"

namespace dulm::http {

// How long after an accepted exit the process ends.
inline constexpr absl::Duration kExitDelay = absl::Seconds(2);

// The companion program's address: it listens there, and its page is served from there.
inline constexpr char kCompanionHost[] = "127.0.0.1";
inline constexpr uint16_t kCompanionPort = 18099;

// Who may stop the agent through /exit: root; the user that owns the companion program's
// listener on companion_host:companion_port when the request comes (the companion runs as the
// person at the machine); and the users in `uids` (the setting exit_uids). Anyone else, and a
// caller whose uid is not known, gets 403: any local user could otherwise keep the agent, and
// what it enforces, down for good.
struct ExitPolicy {
  std::string companion_host = kCompanionHost;
  uint16_t companion_port = kCompanionPort;
  std::function<std::vector<uint32_t>()> uids;  // empty: none
};

// Sets, in this order: Strict-Origin-When-Cross-Origin "*" (added), and
// Access-Control-Allow-Origin, -Methods and -Headers (each replacing an earlier value).
void setupCORS(Response& w);

// Which Status a check of StartCheck may start from.
enum class StartFrom {
  kIdle,            // StatusIdle only
  kAnyButChecking,  // any value but StatusChecking, as `start`
};
enum class StartOutcome {
  kStarted,  // Status is StatusChecking and the check was handed to the pool
  kBusy,     // Status did not allow it; nothing changed
  kRefused,  // the pool refused the check; Status went back to what it was
};

// The endpoints and the check task, bound to the check they run and to the Env whose Exit
// ends the process after an accepted exit. Copies share that state, and so does every task
// they hand to the pool. Thread-safe.
class Handlers {
 public:
  // Runs one check as asked, and fills in `*outcome` (never null) with what it met; OK when
  // the OA server accepted its report.
  using CheckFn = std::function<absl::Status(const app::CheckAsk& ask, oa::CheckOutcome* outcome)>;

  // `env` is not owned, never null, and must outlive every task handed to the pool. `check`
  // empty: app::CheckLocation() with the kind asked for.
  explicit Handlers(env::Env* env = env::Env::Default(), CheckFn check = {});
  // A check that is the same whatever is asked for; its outcome is an upload that failed
  // when it does not give OK.
  Handlers(env::Env* env, std::function<absl::Status()> check);

  // The Env given.
  env::Env* env() const;

  // Who may stop the agent through /exit from now on (shared by every copy); until it is
  // called, ExitPolicy{}.
  void AllowExit(ExitPolicy policy) const;

  // exit, check and start log, after their own lines, one line about their caller (see
  // CallerLine): path=/exit caller=127.0.0.1:43210 uid=65534
  void exit(Response& w, const Request& r, const Peer& peer = Peer{}) const;
  void check(Response& w, const Request& r, const Peer& peer = Peer{}) const;
  void start(Response& w, const Request& r, const Peer& peer = Peer{}) const;
  void status(Response& w, const Request& r) const;

  // Starts a check as an accepted `start` does: one compare-and-swap of Status to
  // StatusChecking, then the check is handed to the pool. When it ends, Status goes back to
  // StatusIdle unless an exit was accepted meanwhile, and then `ended` runs, when given, on
  // the pool worker. For `start` and the agent's own triggers (the schedule, the watch).
  StartOutcome StartCheck(StartFrom from, std::function<void()> ended = nullptr,
                          app::CheckAsk ask = {}) const;

  // Runs one check to its end, then logs "status: N" and the "warning" and "error" records in
  // their field-name form ({Son:[] DirTime:0} when absent). The check and the records use the
  // store open when it began (db::StoreInUse), to its end. For a pool worker.
  void runCheck(app::CheckAsk ask = {}) const;

  // After every check that runCheck runs, on its thread: `ended` with the check's status (OK
  // when the server accepted its report) and what it met. Replaces the one before, and
  // returns once that one is not running; empty: none.
  using EndedFn = std::function<void(const absl::Status& status, const oa::CheckOutcome& outcome)>;
  void OnCheckEnded(EndedFn ended) const;

 private:
  struct State;
  std::shared_ptr<const State> state_;
};

}  // namespace dulm::http

#endif  // DULM_HTTP_HANDLERS_H_
