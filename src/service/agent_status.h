// The agent's status as an administrator reads it (dulmctl status, a monitoring check,
// node-exporter): what the agent knows of itself, gathered in one AgentStatus that the service
// owns and that the control server, the checks, the schedule and the watch tell of changes.
//
// run/status.json is written whole (a temporary file renamed over it, the owner's alone) at the
// start, and again after each check and on each change: the port listening, a check starting,
// the next check planned, the watch's file systems. After each check, when the directory of the
// setting textfile_dir exists, dulm.prom is written there the same way (mode 0644, for
// node-exporter's textfile collector).
//
// status.json, one object (times in the local zone, RFC 3339 to the second; null when unknown):
//   pid, port (null until the control server listens), version, started, updated, checking,
//   enforcing (true when degraded is empty), degraded (why not: "token expired",
//   "token missing", "token malformed", "token unreadable", "no blacklist",
//   "last check failed: <error>", "config error: <error>"),
//   last_check: null | {started, ended, kind ("light" | "full"), findings, removed,
//               quarantined, kept, failed, upload: {accepted, error (null when accepted)}}
//   blacklist:  {rows, source ("server" | "stored" | "recent" | "none"; recent: a check the
//               watch armed used the last fetch again), fetched_at (the last fetch from the
//               server, by this agent or, as its status file said, by the one before)}
//   token:      {state ("valid" | "missing" | "unreadable" | "malformed" | "expired"),
//               valid_until}
//   watch:      {active, file_systems (mount points), reason (null when active)}
//   next_check, config: {file, error, settings: {name: value as the file writes it}},
//   quarantine: {items, bytes}

#ifndef DULM_SERVICE_AGENT_STATUS_H_
#define DULM_SERVICE_AGENT_STATUS_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "app/listenapp.h"
#include "config/settings.h"
#include "oa/token.h"
#include "platform/env/env.h"
#include "platform/sync/mutex.h"

namespace dulm::service {

// In the run directory.
inline constexpr char kStatusFile[] = "status.json";
// In textfile_dir.
inline constexpr char kPromFile[] = "dulm.prom";

// What the status says.
struct StatusFacts {
  absl::TimeZone zone = absl::UTCTimeZone();  // the times are written in
  int64_t pid = 0;
  int port = 0;  // 0 until the control server listens
  std::string version;
  absl::Time started = absl::InfinitePast();
  absl::Time updated = absl::InfinitePast();  // of this writing
  bool checking = false;
  std::optional<app::CheckReport> last_check;
  absl::Time blacklist_fetched = absl::InfinitePast();  // from the server; past: unknown
  oa::TokenState token = oa::TokenState::kMissing;      // at the last check, or at the start
  absl::Time token_valid_until = absl::InfinitePast();
  bool watch_active = false;
  std::vector<std::string> watched;  // mount points
  std::string watch_reason;          // why there is no watch
  absl::Time next_check = absl::InfiniteFuture();  // none planned
  std::string config_file;
  config::Settings settings;
  std::string config_error;  // of the last reading of the file; empty: none
};

// Why an agent with `facts` does not enforce the blacklist (degraded in status.json); empty
// when it does.
std::vector<std::string> Degraded(const StatusFacts& facts);

// The text of status.json.
std::string StatusJson(const StatusFacts& facts);

// The text of dulm.prom: node-exporter's text format, HELP and TYPE before each gauge.
//   dulm_last_check_timestamp_seconds  dulm_last_check_success  dulm_findings  dulm_removed
//   dulm_quarantined  dulm_kept  dulm_failed  dulm_blacklist_rows  dulm_blacklist_age_seconds
//   dulm_token_expiry_timestamp_seconds  dulm_watch_active
// The check's gauges are left out before the first check, the blacklist's age when the time
// of its fetch is not known, the token's expiry when it names none.
std::string PromText(const StatusFacts& facts);

// The facts of the running agent and their files. Thread-safe; each change writes
// status.json before it returns.
class AgentStatus {
 public:
  // `run_dir` ends in "/"; the status file there gives the time of the last fetch of the
  // blacklist (the stored copy's); the token is read from `token_file` for the state at start;
  // `configuration` gives the file, its error and the settings in use (textfile_dir among
  // them). `env` gives the clock (not owned, never null).
  AgentStatus(std::string run_dir, std::string token_file,
              std::shared_ptr<config::Configuration> configuration, std::string version,
              env::Env* env);
  AgentStatus(const AgentStatus&) = delete;
  AgentStatus& operator=(const AgentStatus&) = delete;

  void Listening(int port);
  void CheckStarted();
  // Also writes dulm.prom.
  void CheckEnded(const app::CheckReport& report);
  void Planned(absl::Time next);
  // The watch's file systems, or why it is not available.
  void Watch(const absl::StatusOr<std::vector<std::string>>& watched);
  // No watch, for `reason`.
  void NoWatch(const std::string& reason);

  // As of now.
  StatusFacts Facts() const;

 private:
  StatusFacts FactsLocked() const EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void WriteLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // Constant after construction
  const std::string run_dir_;
  const std::shared_ptr<config::Configuration> configuration_;
  env::Env* const env_;
  // Guarded by mu_; the files are written under it too, so they follow the changes' order.
  mutable sync::Mutex mu_;
  StatusFacts facts_ GUARDED_BY(mu_);
  absl::Status write_error_ GUARDED_BY(mu_);  // the last one logged
};

}  // namespace dulm::service

#endif  // DULM_SERVICE_AGENT_STATUS_H_
