// The check: blacklist refresh, planning, the walk, the report, removal and the stored outcome.
//
// A check is CheckLocation on one pool worker from start to end. Two checks may run at once;
// they share the store, the fields Black, Token, IncTime and FullTime of the runtime context
// (each replaced whole, so a reader sees the old or the new value) and the listing slots of
// the walker, and each has its own findings.

#ifndef DULM_APP_LISTENAPP_H_
#define DULM_APP_LISTENAPP_H_

#include <functional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "config/blacklist.h"

namespace dulm::app {

// Makes sure Black holds a blacklist: the one the OA server gives, stored under "bl"; else the
// one stored under "bl". OK when Black is usable (Success) at the end; otherwise "获取黑名单失败"
// (after re-reading Token from the token file) or the decoding error of the stored blacklist.
// An unexpected failure inside is logged as "CheckBlackList error found: %+v" and gives OK.
absl::Status CheckBlackList();

// True when this check counts as incremental: the last accepted report ("warning") had
// findings, or the "inc" record is undecodable or more than 24 hours old ("增量检测").
// Loads IncTime from "inc".
bool CheckIncrement();

// True when this check is a full one: the "full" record is undecodable or more than 120 hours
// old ("全量检测"). Loads FullTime from "full".
bool CheckFull();

// One whole check (see the .cc file for its steps). OK when the OA server accepted the report;
// otherwise the upload's error, recorded under "error", and nothing removed.
[[nodiscard]] absl::Status CheckLocation();

// The walk roots: on Linux the root "/" alone.
std::vector<std::string> GetLogicalDrives();

// Test seams; each empty value restores the real one.
// The clock of planning and of the check run.
void SetClockForTest(std::function<absl::Time()> now);
// The blacklist fetch of CheckBlackList (oa::GetBlackList).
void SetBlackListFetchForTest(std::function<config::BlackList()> fetch);
// The walk roots instead of GetLogicalDrives; `fs_root`, when not empty, is the directory that
// stands for "/" when walking and removing.
void SetRootsForTest(std::vector<std::string> roots, std::string fs_root = "");

}  // namespace dulm::app

#endif  // DULM_APP_LISTENAPP_H_
