// Fixtures for the control server's tests: a temporary home, a capture of the process log,
// and the agent run as a child process (agent_for_test.cc). Every wait is bounded.

#ifndef DULM_HTTP_TEST_SUPPORT_H_
#define DULM_HTTP_TEST_SUPPORT_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "absl/status/status.h"
#include "config/config.h"
#include "db/store.h"
#include "http/server.h"
#include "platform/log/logger.h"
#include "platform/sync/mutex.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/wait.h"

namespace dulm::http::testing {

// Waits until a condition holds, polling; false when the bound ran out first.
using dulm::testing::WaitFor;

// Runs the program args[0] with standard output into `out` and standard error into `err`
// ("" for `out` as well), in a process group of its own, which is killed as a whole when the
// program ends or `bound` runs out. The exit status; -1 on timeout, a signal, or no start.
int RunProgram(std::vector<std::string> args, const std::string& out, const std::string& err,
               absl::Duration bound);

// A fresh directory with "run/" inside; removed with everything in it on destruction.
class TempHome {
 public:
  TempHome();
  const std::string& path() const { return dir_.path(); }    // no trailing slash
  std::string run_dir() const { return path() + "/run/"; }   // as config RunDir
  std::string port_file() const { return run_dir() + "dulm.sock"; }

 private:
  dulm::testing::TempDir dir_{"dulm-http"};
};

using dulm::testing::MessageOf;

// A stand-in for the companion program: records the status reports (PUT /dulmstatus) and
// serves fixed pages on GET.
class CompanionStub {
 public:
  // `port` 0: an ephemeral port.
  explicit CompanionStub(uint16_t port);
  ~CompanionStub();
  // OK when it listens.
  const absl::Status& listening() const { return listening_; }
  uint16_t port() const { return server_->port(); }

  // Must be called before the first request.
  void AddPage(const std::string& path, const std::string& content_type, std::string body);
  // Runs on each report, before it is answered; must be set before the first request.
  void OnReport(std::function<void()> hook) { on_report_ = std::move(hook); }
  // One text per report: "<method> <target> <content type> <body>".
  std::vector<std::string> Reports() const;

 private:
  Router router_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  absl::Status listening_;
  std::function<void()> on_report_;
  mutable sync::Mutex mu_;
  std::vector<std::string> reports_ GUARDED_BY(mu_);
};

// A store of its own in `dir` as the context's (config::Get().DB) from construction, and the
// wait for the end of the checks that a test started, before its fixtures go: a check holds
// the store it began with to its end, its last log line included (Handlers::runCheck), so once
// the test has let go of the store and it has closed, every check that began has ended.
class CheckStore {
 public:
  explicit CheckStore(const std::string& dir);
  // WaitForChecks, unless it has been called; a check still running fails the test.
  ~CheckStore();
  CheckStore(const CheckStore&) = delete;
  CheckStore& operator=(const CheckStore&) = delete;

  // OK when the store opened.
  const absl::Status& opened() const { return opened_; }
  // Lets go of the store and waits until it has closed; false when a check still holds it once
  // `bound` has passed. REQUIRES: every check that the test handed over has begun (its check
  // function was called); one that begins later runs without the store, after the wait.
  [[nodiscard]] bool WaitForChecks(absl::Duration bound = absl::Seconds(20));

 private:
  // Set by the store's last holder as it closes the store. A lock of the code's own, which
  // ThreadSanitizer sees (unlike absl's), orders what that holder did before the wait's end.
  struct Closed {
    sync::Mutex mu;
    sync::CondVar cv{&mu};
    bool closed GUARDED_BY(mu) = false;
  };

  absl::Status opened_;
  const std::shared_ptr<Closed> closed_ = std::make_shared<Closed>();
  const db::Store* handle_ = nullptr;  // the store's, as the context holds it
  bool waited_ = false;
};

// The agent's control server in a child process: agent_for_test with a home of its own.
class AgentProcess {
 public:
  // `companion_port` 0: the companion program's own port. `check`: "block" (every check waits
  // until the process ends), "quick", or "block-limited" (see agent_for_test.cc: once serving,
  // the process can make no thread; needs root).
  AgentProcess(uint16_t companion_port, std::string check);
  ~AgentProcess();  // kills the child when it still runs

  // Waits until the port file names a port that accepts connections; 0 on timeout.
  uint16_t WaitServing(absl::Duration bound = absl::Seconds(15));
  // Waits for the child's end; its exit status, or -1 on timeout or when ended by a signal.
  int WaitExit(absl::Duration bound);
  bool Running();
  pid_t pid() const { return pid_; }
  const TempHome& home() const { return home_; }
  std::string Output() const;  // what the child wrote to standard output and error
  // From /proc/<pid>/status: VmRSS in KiB and the thread count; -1 when unreadable.
  int64_t RssKiB() const;
  int Threads() const;

 private:
  TempHome home_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace dulm::http::testing

#endif  // DULM_HTTP_TEST_SUPPORT_H_
