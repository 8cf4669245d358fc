// The check: blacklist refresh, planning, the walk, the report, removal and the stored outcome.
//
// A check is CheckLocation on one pool worker from start to end. Two checks may run at once;
// they share the store, the fields Black, Token, IncTime and FullTime of the runtime context
// (each replaced whole, so a reader sees the old or the new value) and the listing slots of
// the walker, and each has its own findings.

#ifndef DULM_APP_LISTENAPP_H_
#define DULM_APP_LISTENAPP_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "app/check_kind.h"
#include "config/blacklist.h"
#include "config/settings.h"
#include "oa/endpoint.h"
#include "oa/token.h"
#include "oa/pacing.h"
#include "platform/env/env.h"

namespace dulm::app {

// Where the blacklist of a check came from.
enum class BlackSource {
  kNone,    // neither the server nor the store gave a usable one: the walk finds nothing
  kServer,  // fetched from the OA server now
  kStored,  // the copy stored by the last successful fetch
  kRecent,  // that copy, fetched within CheckOptions::reuse_fetched_within: no fetch now
};
// "none", "server", "stored", "recent".
std::string_view BlackSourceName(BlackSource source);

// What one check found and did, as the agent's status shows it.
struct CheckReport {
  absl::Time started = absl::InfinitePast();  // on the check's Env clock
  absl::Time ended = absl::InfinitePast();
  bool full = false;        // the walk looked everywhere (a full check), not a light one
  absl::Status outcome;     // what CheckLocation gave
  bool uploaded = false;    // the OA server accepted the report (outcome is then OK)
  uint64_t findings = 0, removed = 0, quarantined = 0, kept = 0, failed = 0;
  BlackSource black = BlackSource::kNone;
  size_t black_rows = 0;    // 0 with kNone
  oa::TokenState token = oa::TokenState::kMissing;
  absl::Time token_valid_until = absl::InfinitePast();
  // What the quarantine folders of the walked file systems hold at the check's end.
  int64_t quarantine_items = 0, quarantine_bytes = 0;
};

// What one check works with; each member left empty is the process's own.
struct CheckOptions {
  CheckKind kind = CheckKind::kPlanned;
  // The clock and zone of planning, the token check and the report; the file system of the
  // walk and the removal. Not owned, never null.
  env::Env* env = env::Env::Default();
  // The settings of this check: the OA server (oa::EndpointOf), the removal's limit and
  // places, the mode, the days of quarantine.
  config::Settings settings = config::BuildDefaults();
  // Gives the blacklist; empty: oa::GetBlackList from the settings' server, on env's clock.
  std::function<config::BlackList()> fetch;
  // The walk roots; empty: GetLogicalDrives().
  std::vector<std::string> roots;
  // When not null, filled in with what the check found and did, by the time it returns.
  CheckReport* report = nullptr;
  // A blacklist that this process fetched from the server, on this Env and into the store in
  // use, no longer ago than this on env's monotonic clock is used again (read from the store)
  // instead of fetching it. Zero: always fetch.
  absl::Duration reuse_fetched_within = absl::ZeroDuration();
  // Filled in, when given, with what the check met: whether the fetch or the upload failed,
  // and the paths it removed or quarantined. Not owned.
  oa::CheckOutcome* outcome = nullptr;
};

// How recent a blacklist a check that the file-system watch armed uses again.
inline constexpr absl::Duration kArmedReuse = absl::Minutes(10);

// Makes sure Black holds a blacklist: the one the OA server gives, stored under "bl"; else the
// one stored under "bl". OK when Black is usable (Success) at the end; otherwise "获取黑名单失败"
// (after re-reading Token from the token file) or the decoding error of the stored blacklist.
// An unexpected failure inside is logged as "CheckBlackList error found: %+v" and gives OK.
// Ends with one info line "blacklist: rows=<n> source=server|stored|none" (rows 0 with none),
// and stores that source in `*source` when given. With options.reuse_fetched_within, a recent
// enough fetch (see there) is not repeated: its stored copy is decoded and the line says
// "blacklist: rows=<n> source=recent age=<time since that fetch>" (age=4m2s); when that copy
// is gone or does not decode, the check fetches as usual.
absl::Status CheckBlackList(const CheckOptions& options, BlackSource* source = nullptr);
inline absl::Status CheckBlackList() { return CheckBlackList(CheckOptions{}); }

// True when this check counts as incremental: the last accepted report ("warning") had
// findings, or the "inc" record is undecodable or more than 24 hours old ("增量检测").
// Loads IncTime from "inc".
bool CheckIncrement(env::Env* env);
inline bool CheckIncrement() { return CheckIncrement(env::Env::Default()); }

// True when this check is a full one: the "full" record is undecodable or more than 120 hours
// old ("全量检测"). Loads FullTime from "full".
bool CheckFull(env::Env* env);
inline bool CheckFull() { return CheckFull(env::Env::Default()); }

// One whole check (see the .cc file for its steps). OK when the OA server accepted the report;
// otherwise the upload's error, recorded under "error", and nothing removed.
[[nodiscard]] absl::Status CheckLocation(const CheckOptions& options);
[[nodiscard]] inline absl::Status CheckLocation() { return CheckLocation(CheckOptions{}); }

// The walk roots: on Linux the root "/" alone.
std::vector<std::string> GetLogicalDrives();

}  // namespace dulm::app

#endif  // DULM_APP_LISTENAPP_H_
