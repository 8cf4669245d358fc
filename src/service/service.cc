#include "service/service.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "config/config.h"
#include "config/init.h"
#include "config/lock.h"
#include "daemon/daemon.h"
#include "db/recover.h"
#include "db/store.h"
#include "platform/env/env.h"
#include "platform/log/logger.h"
#include "platform/systemd/service.h"
#include "service/agent.h"
#include "utils/exit.h"
#include "workpool/workpool.h"

namespace dulm::service {
namespace {

// Room for the logger's own failures until the drain task prints them.
constexpr size_t kErrorQueueCapacity = 5;

// The service's logger; set by DoService before any action runs, then only read.
systemd::Logger* serviceLogger = nullptr;

// Prints the error's text on the standard-error line logger and ends the process with status 1.
[[noreturn]] void Fatal(const absl::Status& err) {
  std::string text(err.message());
  log::StderrPrint(text);
  utils::ExitNow(1);
}

// What a control action that succeeded has done: "installed", "restarted", ...
std::string Done(const std::string& action) {
  if (action == "stop") return "stopped";
  if (action == "start") return "started";
  if (action == "restart") return "restarted";
  if (action == "install") return "installed";
  if (action == "uninstall") return "uninstalled";
  return action;
}

void LogError(const absl::Status& st) {
  if (!st.ok()) (void)serviceLogger->Error(std::string(st.message()));  // failures go to errs
}

// The agent as the service manager runs it.
class program : public systemd::Interface {
 public:
  explicit program(config::Settings defaults) : defaults_(std::move(defaults)) {}

  // Holds the caller for as long as the control server serves.
  absl::Status Start(systemd::Service&) override {
    config::Context& c = config::Get();
    // The settings of the file over the build's; read again at every check. One that cannot
    // be used now ends the start, so that a mistake shows before the agent enforces anything.
    auto configuration = std::make_shared<config::Configuration>(defaults_, config::kConfigFile,
                                                                 config::kAllowListFile);
    if (absl::Status s = configuration->Reload(); !s.ok()) {
      config::Log().Errorf("dulm config: %v", s);
      utils::ExitNow(1);
    }
    // What the agent keeps (findings' paths, the token, the store) is root's alone.
    if (absl::Status s = config::MakeHomePrivate(); !s.ok()) {
      config::Log().Errorf("dulm home: %v", s);
    }
    config::Lock();  // may end the process
    // A damaged store is repaired or replaced there; one that is locked by another process
    // or cannot be opened otherwise ends the process, so the service manager starts it later.
    absl::StatusOr<std::shared_ptr<db::Store>> store =
        db::OpenRecovering(c.DBDir + "info.db", *env::Env::Default());
    if (!store.ok()) {
      config::Log().Errorf("dulm leveldb connect: %+v", store.status());
      utils::ExitNow(1);
    }
    c.DB.Set(*store);
    store->reset();  // the context holds the store from here on
    AgentOptions options;
    options.configuration = std::move(configuration);
    ServeAgent(options);  // with checks of its own, for as long as the store is open
    (void)serviceLogger->Info("dulm service starting.");  // failures go to errs
    // Closes the store once no check in flight holds it any more.
    c.DB.Set(nullptr);
    return absl::OkStatus();
  }

  absl::Status Stop(systemd::Service&) override {
    (void)serviceLogger->Info("dulmvpn service stopping.");  // failures go to errs
    return absl::OkStatus();
  }

 private:
  const config::Settings defaults_;
};

}  // namespace

void DoService(const std::string& home, const std::string& action,
               const config::Settings& defaults) {
  std::vector<std::string> args = ServiceArguments(home);

  if (action == "daemon") {
    absl::StatusOr<std::string> exe = systemd::SystemHost().Executable();
    std::vector<std::string> child = {exe.ok() ? *exe : std::string()};
    child.insert(child.end(), args.begin(), args.end());
    // Ends this process on success; a failure has printed its line already.
    (void)daemon::Background("", true, child, std::nullopt);
    return;
  }

  systemd::Config cfg = ServiceConfig(home);
  // The service, its program and the error queue live until the process ends: the drain task
  // and the logger use them to the last.
  static program* prg = new program(defaults);
  absl::StatusOr<std::unique_ptr<systemd::Service>> created = systemd::Service::New(prg, cfg);
  if (!created.ok()) Fatal(created.status());
  systemd::Service* s = created->release();

  auto* errs = new systemd::ErrorQueue(kErrorQueueCapacity);
  absl::StatusOr<systemd::Logger*> logger = s->GetLogger(errs);
  if (!logger.ok()) Fatal(logger.status());
  serviceLogger = *logger;

  absl::Status drained = workpool::Submit([errs] {
    for (;;) {
      absl::Status err = errs->Take();
      if (!err.ok()) log::StderrPrint(std::string(err.message()));
    }
  });
  if (!drained.ok()) config::Log().Errorf("service errors not drained: %v", drained);

  if (action == "run") return LogError(s->Run());
  utils::ExitNow(Control(*s, *serviceLogger, action));
}

int Control(systemd::Service& s, systemd::Logger& log, const std::string& action) {
  absl::Status st;
  bool by_name = false;
  if (action == "stop") {
    st = s.Stop();
  } else if (action == "start") {
    st = s.Start();
  } else if (action == "install") {
    st = s.Install();
  } else if (action == "uninstall") {
    st = s.Uninstall();
  } else {
    by_name = true;
    st = s.Control(action);
  }
  if (st.ok()) {
    std::string line = absl::StrCat(kServiceName, " service ", Done(action), "\n");
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  if (by_name) {
    log::StderrPrintf("Valid actions: %q\n", systemd::kControlActions);
    log::StderrPrint(std::string(st.message()));
  } else {
    (void)log.Error(std::string(st.message()));  // failures go to errs
  }
  return 1;
}

}  // namespace dulm::service
