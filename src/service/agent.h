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
#include "platform/env/env.h"
#include "platform/mounts/mounts.h"
#include "sched/clock.h"
#include "sched/cron.h"
#include "service/settings.h"
#include "watch/settings.h"

namespace dulm::service {

// Each member left as it is is the agent's own.
struct AgentOptions {
  // The agent's Env (port draw, process exit, fanotify; not owned, never null) and its check;
  // empty: app::CheckLocation().
  env::Env* env = env::Env::Default();
  http::Handlers::CheckFn check;
  http::ControlOptions control;
  // Scheduled checks every `check_period` (none when it is not positive) on `cron`, whose
  // clock is `clock`; null: the process's scheduler (config::Get().Cron) on the real clock.
  absl::Duration check_period = CheckPeriod();
  sched::Cron* cron = nullptr;
  std::shared_ptr<sched::Clock> clock;
  // The watch's pacing (no watch when it is not positive), and the mount table it reads.
  absl::Duration watch_pacing = watch::EventCheckInterval();
  std::string mount_info = mounts::kMountInfoPath;
};

// Plans the first scheduled check at a random moment within the first period, serves the
// control API (http::StartHttpServer) and starts the watch once the port listens. Scheduled
// checks start as an accepted POST /start does (from any Status but checking), watched ones
// only from idle. Returns when serving has ended, with the watch and the schedule stopped; a
// check that runs goes on to its end. REQUIRES: config::Get().Cron has started, or `cron` is
// given.
void ServeAgent(const AgentOptions& options = {});

}  // namespace dulm::service

#endif  // DULM_SERVICE_AGENT_H_
