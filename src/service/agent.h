// The agent while its store is open: the control server, the scheduled checks and the
// file-system watch. All three start their checks through one http::Handlers, built here from
// the options, so the check that /start runs is the one that the schedule and the watch run.

#ifndef DULM_SERVICE_AGENT_H_
#define DULM_SERVICE_AGENT_H_

#include <functional>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "http/handlers.h"
#include "http/start_http_server.h"
#include "service/agent_status.h"
#include "platform/env/env.h"
#include "platform/mounts/mounts.h"
#include "sched/cron.h"
#include "config/settings.h"

namespace dulm::service {

// Each member left as it is is the agent's own.
struct AgentOptions {
  // The agent's Env (port draw, process exit, fanotify; not owned, never null).
  env::Env* env = env::Env::Default();
  // The settings, read again (Reload) at the start of every check, which runs with those in
  // use then; shared with the checks in flight. Null: the build's defaults, with no file.
  std::shared_ptr<config::Configuration> configuration;
  // The check; empty: ConfiguredCheck of the configuration above on env.
  http::Handlers::CheckFn check;
  http::ControlOptions control;
  // Scheduled checks every check_period of the settings in use at the start (none when it is
  // zero) on `cron`, on its Env's clock; null: the process's scheduler (config::Get().Cron).
  sched::Cron* cron = nullptr;
  // The watch, paced by event_check_interval of the settings at the start (no watch when it
  // is zero), and the mount table it reads.
  std::string mount_info = mounts::kMountInfoPath;
};

// The agent's check: reads the configuration again (a failure is logged, "dulm config:
// <error>; the settings in use stay", and the check runs on with the last good settings), then
// runs app::CheckLocation as asked with the settings in use, on `env` (a check armed by the
// watch uses a blacklist fetched within app::kArmedReuse again), and tells `status` (when not
// null) of its start and of its report at its end.
http::Handlers::CheckFn ConfiguredCheck(std::shared_ptr<config::Configuration> configuration,
                                        env::Env* env,
                                        std::shared_ptr<AgentStatus> status = nullptr);

// Writes the agent's status (agent_status.h) into RunDir from the start on, plans the first
// scheduled check at a random moment within the first period, serves the control API
// (http::StartHttpServer) and starts the watch once the port listens. Scheduled checks start
// as an accepted POST /start does (from any Status but checking), watched ones only from idle.
// Every check's end goes to the schedule (a failed fetch or upload plans a retry) and to the
// watch (its pace). Returns when serving has ended, with the watch and the schedule stopped; a
// check that runs goes on to its end. REQUIRES: config::Get().Cron has started, or `cron` is
// given.
void ServeAgent(const AgentOptions& options = {});

}  // namespace dulm::service

#endif  // DULM_SERVICE_AGENT_H_
