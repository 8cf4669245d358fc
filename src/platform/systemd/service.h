// The service-manager integration: run a program as the system service "<name>.service" of
// systemd, control the installed service, and log for it.
//
//   install    writes <unit dir>/<name>.service (and the slice unit it runs in, when it has
//              one), then systemctl daemon-reload and enable
//   uninstall  systemctl disable, removes the unit files, then systemctl daemon-reload
// A unit of that name that a package installed (in a package unit directory) belongs to the
// package: install and uninstall leave it alone and fail, saying so.
//   start, stop, restart   systemctl <action> <name>.service
//   run        Start of the program, then waits for SIGINT or SIGTERM, then Stop
// On a host without systemd every operation but run fails. Failures of the operations read
// "Failed to <action> <display name>: <cause>".

#ifndef DULM_PLATFORM_SYSTEMD_SERVICE_H_
#define DULM_PLATFORM_SYSTEMD_SERVICE_H_

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/env/env.h"
#include "platform/sync/mutex.h"
#include "platform/systemd/host.h"

namespace dulm::systemd {

// The actions Control knows, in the order its messages list them.
inline const std::vector<std::string> kControlActions = {"start", "stop", "restart", "install",
                                                         "uninstall"};

struct Config {
  std::string Name;         // unit name without ".service"; required
  std::string DisplayName;  // shown in messages; Name when empty
  std::string Description;
  std::vector<std::string> Arguments;  // after the executable path
  // Further lines of the unit file's [Unit] and [Service] sections, written as given.
  std::vector<std::string> UnitLines;
  std::vector<std::string> ServiceLines;
  // The slice the service runs in, a unit of its own: its file name ("dulm.slice"; the
  // service's unit then says Slice=<file name>), description and the lines of its [Slice]
  // section. No slice of its own when SliceName is empty.
  std::string SliceName;
  std::string SliceDescription;
  std::vector<std::string> SliceLines;
};

// The unit file text of `config` for `executable`. Errors: those of CheckExecutable.
absl::StatusOr<std::string> UnitFile(const Config& config, std::string_view executable);

// The slice unit text of `config`. REQUIRES: config.SliceName is not empty.
std::string SliceUnitFile(const Config& config);

class Service;

// The program a service runs.
class Interface {
 public:
  virtual ~Interface() = default;
  // Called by Run on its caller's thread; may hold it for as long as the program works.
  virtual absl::Status Start(Service& s) = 0;
  // Called by Run once a stop signal arrived.
  virtual absl::Status Stop(Service& s) = 0;
};

// A bounded queue of errors: the logger posts its own write failures, a drain task takes them.
// Thread-safe.
class ErrorQueue {
 public:
  explicit ErrorQueue(size_t capacity) : capacity_(capacity) {}
  // Adds `err`; when the queue is full it is dropped (a logger never blocks) and false returned.
  bool Post(absl::Status err);
  // Takes the oldest error, waiting until there is one.
  absl::Status Take();

 private:
  const size_t capacity_;
  sync::Mutex mu_;
  sync::CondVar nonempty_{&mu_};
  std::deque<absl::Status> items_ GUARDED_BY(mu_);
};

// The service's logger. Under systemd each line goes to the journal's standard-error stream
// with its priority ("<6>" info, "<3>" error); from a terminal each line starts with "I: " or
// "E: " and the time of day ("15:04:05 ", on env's clock in its zone). A failed write is
// returned and posted to the error queue. Thread-safe.
class Logger {
 public:
  Logger(Host* host, ErrorQueue* errs, env::Env* env = env::Env::Default())
      : host_(host), errs_(errs), env_(env) {}
  absl::Status Info(std::string_view text) { return Write('I', text); }
  absl::Status Error(std::string_view text) { return Write('E', text); }

 private:
  absl::Status Write(char level, std::string_view text);
  Host* host_;
  ErrorQueue* errs_;
  env::Env* env_;
  sync::Mutex mu_;  // held while a line is written
};

class Service {
 public:
  // Errors: an empty Name ("service name is required"). `host` must outlive the service;
  // nullptr means SystemHost(). `env` (never null, not owned) gives the logger's time of day.
  static absl::StatusOr<std::unique_ptr<Service>> New(Interface* program, Config config,
                                                      Host* host = nullptr,
                                                      env::Env* env = env::Env::Default());

  // The logger of this service, posting its write failures to `errs`; the same logger on every
  // call (the first call's queue). Owned by the service.
  absl::StatusOr<Logger*> GetLogger(ErrorQueue* errs);

  absl::Status Run();
  absl::Status Start();
  absl::Status Stop();
  absl::Status Restart();
  absl::Status Install();
  absl::Status Uninstall();

  // Performs the action of kControlActions named `action`; any other text fails with
  // "Unknown action <action>".
  absl::Status Control(const std::string& action);

  // The display name.
  std::string String() const;
  // <unit dir>/<name>.service
  std::string UnitPath() const;
  // <unit dir>/<slice name>; empty when the service has no slice of its own.
  std::string SlicePath() const;
  // The unit file text for the running executable.
  absl::StatusOr<std::string> Unit() const;

 private:
  Service(Interface* program, Config config, Host* host, env::Env* env)
      : program_(program), config_(std::move(config)), host_(host), env_(env) {}
  absl::Status Fail(std::string_view action, const absl::Status& cause) const;
  // The path of the unit of this name that a package installed, or empty.
  std::string PackageUnit() const;
  absl::Status RequireSystemd(std::string_view action) const;
  absl::Status Systemctl(std::string_view action, const std::vector<std::string>& args);

  Interface* program_;
  const Config config_;
  Host* host_;
  env::Env* env_;
  sync::Mutex mu_;
  std::unique_ptr<Logger> logger_ GUARDED_BY(mu_);
};

}  // namespace dulm::systemd

#endif  // DULM_PLATFORM_SYSTEMD_SERVICE_H_
