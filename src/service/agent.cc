#include "service/agent.h"

#include <utility>

#include "config/config.h"
#include "app/listenapp.h"
#include "http/handlers.h"
#include "service/check_schedule.h"
#include "watch/check_watch.h"

namespace dulm::service {
namespace {

// The file-system watch, whose checks start as an accepted start's do, but only from idle.
std::unique_ptr<watch::CheckWatch> StartWatch(const http::Handlers& handlers,
                                              const AgentOptions& options, absl::Duration pacing) {
  watch::CheckTrigger::Hooks hooks;
  hooks.try_start = [handlers](app::CheckKind kind) {
    return handlers.StartCheck(http::StartFrom::kIdle, nullptr, kind) ==
           http::StartOutcome::kStarted;
  };
  hooks.running = [] { return config::Get().Status.load() == config::StatusChecking; };
  hooks.ending = [] { return config::Get().Status.load() == config::StatusExiting; };
  return watch::CheckWatch::Start(pacing, std::move(hooks), handlers.env(), options.mount_info);
}

}  // namespace

http::Handlers::CheckFn ConfiguredCheck(std::shared_ptr<config::Configuration> configuration,
                                        env::Env* env) {
  return [configuration, env](app::CheckKind kind) {
    if (absl::Status s = configuration->Reload(); !s.ok()) {
      config::Log().Errorf("dulm config: %v; the settings in use stay", s);
    }
    app::CheckOptions options;
    options.kind = kind;
    options.env = env;
    options.settings = configuration->Current();
    return app::CheckLocation(options);
  };
}

void ServeAgent(const AgentOptions& options) {
  config::Context& c = config::Get();
  std::shared_ptr<config::Configuration> configuration =
      options.configuration != nullptr
          ? options.configuration
          : std::make_shared<config::Configuration>(config::BuildDefaults(), "");
  const http::Handlers handlers(
      options.env, options.check ? options.check : ConfiguredCheck(configuration, options.env));
  const config::Settings at_start = configuration->Current();
  std::unique_ptr<CheckSchedule> schedule;
  if (at_start.check_period > absl::ZeroDuration()) {
    sched::Cron* cron = options.cron != nullptr ? options.cron : c.Cron;
    std::shared_ptr<sched::Clock> clock =
        options.clock != nullptr ? options.clock : sched::RealClock();
    schedule = std::make_unique<CheckSchedule>(
        *cron, std::move(clock), at_start.check_period,
        [handlers](std::function<void()> ended) {
          return handlers.StartCheck(http::StartFrom::kAnyButChecking, std::move(ended)) ==
                 http::StartOutcome::kStarted;
        },
        c.Log);
    schedule->Start(RandomFirstDelay(at_start.check_period));
    // Every check's outcome, for the retries; let go of before the schedule goes.
    handlers.OnCheckEnded([s = schedule.get()](const absl::Status& outcome) { s->CheckEnded(outcome); });
  }
  std::unique_ptr<watch::CheckWatch> watch;
  http::StartHttpServer(handlers, options.control, [&] {
    watch = StartWatch(handlers, options, at_start.event_check_interval);
  });
  watch.reset();  // the watch ends with the control server
  handlers.OnCheckEnded(nullptr);
  schedule.reset();
}

}  // namespace dulm::service
