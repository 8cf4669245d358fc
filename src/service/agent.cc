#include "service/agent.h"

#include <utility>

#include "config/config.h"
#include "app/listenapp.h"
#include "http/handlers.h"
#include "service/agent_status.h"
#include "oa/pacing.h"
#include "service/check_schedule.h"
#include "watch/check_watch.h"

namespace dulm::service {
namespace {

// The file-system watch, whose checks start as an accepted start's do, but only from idle.
std::unique_ptr<watch::CheckWatch> StartWatch(const http::Handlers& handlers,
                                              const AgentOptions& options, absl::Duration pacing,
                                              const std::shared_ptr<AgentStatus>& status) {
  watch::CheckTrigger::Hooks hooks;
  hooks.try_start = [handlers](app::CheckKind kind) {
    return handlers.StartCheck(http::StartFrom::kIdle, nullptr, {.kind = kind, .armed = true}) ==
           http::StartOutcome::kStarted;
  };
  hooks.running = [] { return config::Get().Status.load() == config::StatusChecking; };
  hooks.ending = [] { return config::Get().Status.load() == config::StatusExiting; };
  return watch::CheckWatch::Start(
      pacing, std::move(hooks), handlers.env(), options.mount_info,
      [status](const absl::StatusOr<std::vector<std::string>>& watched) { status->Watch(watched); });
}

// A check's outcome as the schedule's retries take it: a failed fetch fails the check too.
absl::Status ForSchedule(const absl::Status& status, const oa::CheckOutcome& outcome) {
  if (status.ok() && outcome.fetch_failed) {
    return absl::UnavailableError("the blacklist fetch failed");
  }
  return status;
}

}  // namespace

http::Handlers::CheckFn ConfiguredCheck(std::shared_ptr<config::Configuration> configuration,
                                        env::Env* env, std::shared_ptr<AgentStatus> status) {
  return [configuration, env, status](const app::CheckAsk& ask, oa::CheckOutcome* met) {
    if (absl::Status s = configuration->Reload(); !s.ok()) {
      config::Log().Errorf("dulm config: %v; the settings in use stay", s);
    }
    app::CheckOptions options;
    options.kind = ask.kind;
    if (ask.armed) options.reuse_fetched_within = app::kArmedReuse;
    options.outcome = met;
    options.env = env;
    options.settings = configuration->Current();
    app::CheckReport report;
    if (status != nullptr) {
      status->CheckStarted();
      options.report = &report;
    }
    absl::Status outcome = app::CheckLocation(options);
    if (status != nullptr) status->CheckEnded(report);
    return outcome;
  };
}

void ServeAgent(const AgentOptions& options) {
  config::Context& c = config::Get();
  std::shared_ptr<config::Configuration> configuration =
      options.configuration != nullptr
          ? options.configuration
          : std::make_shared<config::Configuration>(config::BuildDefaults(), "");
  // Shared with the checks, which may end after serving has.
  auto status = std::make_shared<AgentStatus>(
      c.RunDir, c.LogDir + (!c.LogDir.empty() && c.LogDir.back() == '/' ? "" : "/") + "au",
      configuration, c.Version, options.env);
  const http::Handlers handlers(
      options.env,
      options.check ? options.check : ConfiguredCheck(configuration, options.env, status));
  // Who may stop the agent: root, the companion's user, and exit_uids as the settings in use
  // say when the request comes.
  handlers.AllowExit(http::ExitPolicy{
      options.control.companion_host, options.control.companion_port,
      [configuration] { return configuration->Current().exit_uids; }});
  const config::Settings at_start = configuration->Current();
  if (at_start.event_check_interval <= absl::ZeroDuration()) {
    status->NoWatch("off (event_check_seconds = 0)");
  } else {
    status->NoWatch("not started yet");
  }
  std::unique_ptr<CheckSchedule> schedule;
  if (at_start.check_period > absl::ZeroDuration()) {
    sched::Cron* cron = options.cron != nullptr ? options.cron : c.Cron;
    schedule = std::make_unique<CheckSchedule>(
        *cron, at_start.check_period,
        [handlers](std::function<void()> ended) {
          return handlers.StartCheck(http::StartFrom::kAnyButChecking, std::move(ended)) ==
                 http::StartOutcome::kStarted;
        },
        c.Log);
    schedule->OnPlanned([status](absl::Time next) { status->Planned(next); });
    schedule->Start(RandomFirstDelay(at_start.check_period));
    // Every check's outcome, for the retries; let go of before the schedule goes.
    handlers.OnCheckEnded([s = schedule.get()](const absl::Status& status,
                                               const oa::CheckOutcome& outcome) {
      s->CheckEnded(ForSchedule(status, outcome));
    });
  }
  std::unique_ptr<watch::CheckWatch> watch;
  http::StartHttpServer(handlers, options.control, [&] {
    status->Listening(c.Port.load());
    watch = StartWatch(handlers, options, at_start.event_check_interval, status);
    if (watch == nullptr) return;
    // The watch's pace hears of every check's end too.
    handlers.OnCheckEnded([s = schedule.get(), w = watch.get()](
                              const absl::Status& status, const oa::CheckOutcome& outcome) {
      if (s != nullptr) s->CheckEnded(ForSchedule(status, outcome));
      w->CheckEnded(outcome);
    });
  });
  handlers.OnCheckEnded(nullptr);  // before the watch goes
  watch.reset();                   // the watch ends with the control server
  if (schedule != nullptr) schedule->OnPlanned(nullptr);
  schedule.reset();
}

}  // namespace dulm::service
