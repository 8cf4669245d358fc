#include "service/agent.h"

#include <utility>

#include "config/config.h"
#include "http/handlers.h"
#include "service/check_schedule.h"
#include "watch/check_watch.h"

namespace dulm::service {
namespace {

// The file-system watch, whose checks start as an accepted start's do, but only from idle.
std::unique_ptr<watch::CheckWatch> StartWatch(const http::Handlers& handlers,
                                              const AgentOptions& options) {
  watch::CheckTrigger::Hooks hooks;
  hooks.try_start = [handlers](app::CheckKind kind) {
    return handlers.StartCheck(http::StartFrom::kIdle, nullptr, kind) ==
           http::StartOutcome::kStarted;
  };
  hooks.running = [] { return config::Get().Status.load() == config::StatusChecking; };
  hooks.ending = [] { return config::Get().Status.load() == config::StatusExiting; };
  return watch::CheckWatch::Start(options.watch_pacing, std::move(hooks), handlers.env(),
                                  options.mount_info);
}

}  // namespace

void ServeAgent(const AgentOptions& options) {
  config::Context& c = config::Get();
  const http::Handlers handlers(options.env, options.check);
  std::unique_ptr<CheckSchedule> schedule;
  if (options.check_period > absl::ZeroDuration()) {
    sched::Cron* cron = options.cron != nullptr ? options.cron : c.Cron;
    std::shared_ptr<sched::Clock> clock =
        options.clock != nullptr ? options.clock : sched::RealClock();
    schedule = std::make_unique<CheckSchedule>(
        *cron, std::move(clock), options.check_period,
        [handlers](std::function<void()> ended) {
          return handlers.StartCheck(http::StartFrom::kAnyButChecking, std::move(ended)) ==
                 http::StartOutcome::kStarted;
        },
        c.Log);
    schedule->Start(RandomFirstDelay(options.check_period));
    // Every check's outcome, for the retries; let go of before the schedule goes.
    handlers.OnCheckEnded([s = schedule.get()](const absl::Status& outcome) { s->CheckEnded(outcome); });
  }
  std::unique_ptr<watch::CheckWatch> watch;
  http::StartHttpServer(handlers, options.control,
                        [&] { watch = StartWatch(handlers, options); });
  watch.reset();  // the watch ends with the control server
  handlers.OnCheckEnded(nullptr);
  schedule.reset();
}

}  // namespace dulm::service
