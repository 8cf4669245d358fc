// CheckLocation, in this order:
//   1. CheckBlackList (its result not acted on: without a blacklist the walk finds nothing).
//   2. roots := UniqueArr(GetLogicalDrives()), logged as "roots: %+v"; none: "/".
//   3. CheckIncrement: IncTime := now, stored under "inc" as Encode gives it.
//   4. CheckFull, or a check asked to be full (CheckKind::kFull, logged as "全量检测" too):
//      FullTime := now, stored under "full"; this is the walk's full flag. A store
//      without "full" gets one too (FullTime := now), and the check is not full: so a full
//      check comes 120 hours after the first check and every 120 hours after that.
//   5. Delete "error".
//   6. Per root ("root: %+v"): walkDir(0, result, root, full); the non-empty lists of the
//      result go into the merged map. A walk stopped for want of descriptors or memory ends
//      the check: "error" := {"遍历失败:" + reason, 52}, the error is returned, nothing is
//      uploaded or removed and "warning" stays.
//   7. Findings: per merged name, its paths without repeats, as the JSON text of a WarnInfo.
//   8. reported := now, in Unix seconds.
//   9. UpdateWarnLists(findings, reported). Refused: "error" := {"上传失败:" + error, 52}, and
//      the error is returned; nothing is removed and "warning" stays.
//  10. With findings: every path is removed (never following a symbolic link) and logged as
//      the row name directly followed by the path; then its outcome (removal.h). Protected
//      paths are kept, and more paths than the settings' max_removals make the check remove
//      nothing; in report mode every path is kept. A regular file is moved into quarantine
//      where that can be done safely, and quarantined files older than quarantine_days go.
//  11. "warning" := {findings, reported}.  12. "error" := {[""], 52}.  13. OK.
// The walk passes over the mount points of pseudo and network file systems and the quarantine
// folders, from the mount table read before it (pass_over.h). Every check ends with one line
// "check summary: ..." of its findings, their outcomes, the walk's size and the times taken.
// CheckOptions::outcome gets whether the fetch (step 1: no usable answer from the server; a
// recent one used again is none) or the upload (step 9) failed, and the paths of step 10
// removed or quarantined.
// Store errors are not acted on. An encoding failure stores the empty value in steps 3, 4 and
// 9 (with findings); otherwise the write is skipped with a log line.

#include "app/listenapp.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "app/buffer.h"
#include "app/models.h"
#include "app/pass_over.h"
#include "app/removal.h"
#include "app/result_map.h"
#include "app/walker.h"
#include "config/config.h"
#include "db/db.h"
#include "oa/black.h"
#include "oa/token.h"
#include "oa/warn.h"
#include "platform/mounts/mounts.h"
#include "platform/codec/timeform.h"
#include "platform/sync/mutex.h"
#include "quarantine/quarantine.h"
#include "quarantine/vault.h"
#include "utils/file_read.h"
#include "utils/list.h"
#include "utils/path.h"
#include "utils/scoped_fd.h"

namespace dulm::app {
namespace {

constexpr absl::Duration kIncrementEvery = absl::Hours(24);
constexpr absl::Duration kFullEvery = absl::Hours(120);
constexpr int64_t kErrorDirTime = 52;
// Before the reason of a walk stopped for want of descriptors or memory, under "error".
constexpr char kWalkFailed[] = "遍历失败:";

config::TimePoint NowPoint(env::Env* env) {
  return config::TimePoint{env->Now(), env->LocalZone()};
}

void Publish(std::shared_ptr<const config::BlackList> black) {
  config::Get().Black.Set(std::move(black));
}

// The trace line of a blacklist: its text form as a pointer's ("&{{[{...} ...] 1} true}"), of
// at most its first kMaxKeptMessage bytes of rows and then "... (N rows more)", so that a large
// one is not held once more as text (twice, quoted) while the fetch holds it.
void TraceBlackList(const config::BlackList& black) {
  config::Context& cfg = config::Get();
  if (!cfg.Log.Enabled(log::Level::kTrace)) return;
  const std::vector<config::QdistRow>& rows = black.QueryDiskIllegalSoftware.Rows;
  std::string text = "&{{[";
  size_t shown = 0;
  for (; shown < rows.size() && text.size() < log::kMaxKeptMessage; ++shown) {
    if (shown > 0) text.push_back(' ');
    textform::Append(&text, rows[shown], textform::Verb{});
  }
  if (shown < rows.size()) text += textform::Sprintf("... (%d rows more)", rows.size() - shown);
  text += textform::Sprintf("] %d} %v}", black.QueryDiskIllegalSoftware.Results, black.Success);
  cfg.Log.Trace(text);
}

// The checks that run now. When the last one ends, the blacklist goes: the next check fetches
// it again (or reads the stored one), and between checks nothing else reads it but the watch,
// which keeps what it needs of it (watch/check_watch.h).
class RunningChecks {
 public:
  static void Begin() {
    sync::MutexLock lock(&mu_);
    ++running_;
  }
  static void End() {
    {
      sync::MutexLock lock(&mu_);
      if (--running_ > 0) return;
      // Under the lock: a check that begins now publishes its own blacklist after this.
      config::Get().Black.Set(nullptr);
    }
    // What the check freed (many small blocks, among them the blacklist's) goes back to the
    // system rather than staying in the allocator's arenas.
    ::malloc_trim(0);
  }

 private:
  static inline sync::Mutex mu_;
  static inline int running_ GUARDED_BY(mu_) = 0;
};

struct RunningCheck {
  RunningCheck() { RunningChecks::Begin(); }
  ~RunningCheck() { RunningChecks::End(); }
  RunningCheck(const RunningCheck&) = delete;
  RunningCheck& operator=(const RunningCheck&) = delete;
};

// Loads a time record into `field`; answers whether the check it plans is due.
bool Due(env::Env* env, std::string_view key, config::Guarded<config::TimePoint>* field,
         absl::Duration every, std::string_view decode_error, std::string_view due_line) {
  if (!db::Has(key)) return false;
  config::TimePoint t = field->Get();
  absl::Status s = Decode(db::Select(key), env->LocalZone(), &t);
  field->Set(t);
  if (!s.ok()) {
    config::Log().Errorf(decode_error, s);
    return true;
  }
  if (t.time + every < env->Now()) {
    config::Log().Info(due_line);
    return true;
  }
  return false;
}

// The agent's home as a path of the walk: its real path, with a test root the part below it;
// empty when it cannot be resolved or lies outside the test root.
std::string HomeInWalk(const std::string& home, const std::string& fs_root) {
  if (home.empty()) return "";
  char buf[PATH_MAX];
  if (::realpath(home.c_str(), buf) == nullptr) return "";
  std::string real(buf);
  if (fs_root.empty()) return real;
  char root_buf[PATH_MAX];
  if (::realpath(fs_root.c_str(), root_buf) == nullptr) return "";
  std::string root(root_buf);
  if (real == root) return "/";
  if (real.size() > root.size() && real.compare(0, root.size(), root) == 0 &&
      real[root.size()] == '/') {
    return real.substr(root.size());
  }
  return "";
}

// The tops of the file systems that hold quarantine folders: from the check's mount table
// `table`, or with a test root its "/" alone.
std::vector<std::string> QuarantineTops(env::Env* env,
                                        const absl::StatusOr<mounts::MountTable>& table) {
  if (env->FsRoot().empty() && table.ok()) return quarantine::LocalTops(*table);
  return {"/"};
}

// The quarantine of one check: tops from the check's mount table `table` (with a test root,
// its "/" alone), keeping items `days` days, copying up to `copy_max` bytes into the folder of
// the file system of `home` (a path of the walk).
quarantine::Quarantine::Options QuarantineOptions(
    env::Env* env, int64_t reported, const absl::StatusOr<mounts::MountTable>& table,
    const std::string& home, int days, int64_t copy_max) {
  quarantine::Quarantine::Options options;
  options.env = env;
  options.home = home;
  options.tops = QuarantineTops(env, table);
  options.reported = reported;
  options.now = absl::ToUnixSeconds(env->Now());
  options.days = days;
  options.copy_max = copy_max;
  return options;
}

// The items of the quarantine folders of the file systems that the walk of `roots` covers
// (of `tops`: those that hold a root or lie beneath one), and their bytes, into `report`.
void CountQuarantined(env::Env* env, const std::vector<std::string>& tops,
                      const std::vector<std::string>& roots, CheckReport* report) {
  std::vector<std::string> walked;
  for (const std::string& top : tops) {
    for (const std::string& root : roots) {
      if (utils::PathIsUnder(top, root) || quarantine::Quarantine::TopOf(tops, root) == top) {
        walked.push_back(top);
        break;
      }
    }
  }
  const std::string fs_root = env->FsRoot();
  const utils::ScopedFd root(
      ::open(fs_root.empty() ? "/" : fs_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return;
  for (const quarantine::Vault& vault : quarantine::FindVaults(root.get(), walked, nullptr, env)) {
    for (const quarantine::Vault::Item& item : vault.List()) {
      ++report->quarantine_items;
      report->quarantine_bytes += item.size;
    }
  }
}

// The blacklist this process fetched from the server last and stored under "bl": when, on
// env's monotonic clock, on which Env and into which store. A check armed by the watch may use
// that stored copy again instead of fetching (CheckOptions::reuse_fetched_within).
class LastFetch {
 public:
  // A fetch stored with `stored` as the outcome of its write.
  static void Stored(env::Env* env, const absl::Status& stored) {
    sync::MutexLock lock(&mu_);
    env_ = stored.ok() ? env : nullptr;  // a failed write may have left an older copy
    store_ = db::StoreInUse::Current();
    at_ = env->MonotonicNow();
  }
  // How long ago it was, when it was on `env` and into the store in use; nullopt otherwise.
  static std::optional<absl::Duration> Age(env::Env* env) {
    sync::MutexLock lock(&mu_);
    if (env_ == nullptr || env_ != env) return std::nullopt;
    const std::shared_ptr<db::Store> store = store_.lock();
    if (store == nullptr || store != db::StoreInUse::Current()) return std::nullopt;
    const absl::Duration age = env->MonotonicNow() - at_;
    if (age < absl::ZeroDuration()) return std::nullopt;
    return age;
  }

 private:
  static inline sync::Mutex mu_;
  static inline env::Env* env_ GUARDED_BY(mu_) = nullptr;
  static inline std::weak_ptr<db::Store> store_ GUARDED_BY(mu_);
  static inline absl::Duration at_ GUARDED_BY(mu_);
};

// The stored copy of the last fetch, when that fetch is no older than `within` and the copy
// decodes to a usable blacklist; its age in `*age`.
std::shared_ptr<const config::BlackList> RecentBlackList(env::Env* env, absl::Duration within,
                                                        absl::Duration* age) {
  if (within <= absl::ZeroDuration()) return nullptr;
  const std::optional<absl::Duration> since = LastFetch::Age(env);
  if (!since || *since > within) return nullptr;
  std::string bytes = db::Select("bl");
  if (bytes.empty()) return nullptr;
  auto stored = std::make_shared<config::BlackList>();
  const absl::Status s = Decode(bytes, stored.get());
  if (!s.ok() || !stored->Success) return nullptr;
  *age = *since;
  return stored;
}

// "1.234s", to the millisecond.
std::string Took(std::chrono::steady_clock::duration d) {
  return absl::FormatDuration(absl::Trunc(absl::FromChrono(d), absl::Milliseconds(1)));
}

}  // namespace

absl::Status CheckBlackList(const CheckOptions& options, BlackSource* source) {
  config::Context& cfg = config::Get();
  BlackSource from = BlackSource::kNone;
  absl::Duration age;  // of a recent fetch used again
  // One line per check: how many rows the check matches against, and where they came from.
  auto said = [&cfg, &from, &age, source](absl::Status s) {
    std::shared_ptr<const config::BlackList> black = cfg.Black.Get();
    const size_t rows = from != BlackSource::kNone && black != nullptr
                            ? black->QueryDiskIllegalSoftware.Rows.size()
                            : 0;
    if (from == BlackSource::kRecent) {
      cfg.Log.Infof("blacklist: rows=%d source=%s age=%s", rows, BlackSourceName(from),
                    absl::FormatDuration(absl::Trunc(age, absl::Seconds(1))));
    } else {
      cfg.Log.Infof("blacklist: rows=%d source=%s", rows, BlackSourceName(from));
    }
    if (source != nullptr) *source = from;
    return s;
  };
  try {
    if (std::shared_ptr<const config::BlackList> recent =
            RecentBlackList(options.env, options.reuse_fetched_within, &age)) {
      Publish(std::move(recent));
      from = BlackSource::kRecent;
      return said(absl::OkStatus());
    }
    // Never copied: a blacklist may be tens of megabytes.
    std::shared_ptr<const config::BlackList> black = std::make_shared<const config::BlackList>(
        options.fetch ? options.fetch()
                      : oa::GetBlackList(options.env, oa::EndpointOf(options.settings)));
    TraceBlackList(*black);
    if (black->Success) {
      std::string bytes = Encode(*black);
      if (bytes.size() > db::Store::kFlushedValue) {
        // A large blacklist is not held beside the store's copies of its record while they are
        // written: it goes, and comes back from the record (its encoding is exact).
        black.reset();
        LastFetch::Stored(options.env, db::Insert("bl", bytes));
        auto decoded = std::make_shared<config::BlackList>();
        absl::Status s = Decode(bytes, decoded.get());
        std::string().swap(bytes);
        Publish(decoded);
        if (!s.ok()) {
          cfg.Log.Error(std::string(s.message()));
          return said(s);
        }
        from = BlackSource::kServer;
        return said(absl::OkStatus());
      }
      if (!bytes.empty()) {
        LastFetch::Stored(options.env, db::Insert("bl", bytes));
        from = BlackSource::kServer;
      } else {
        auto unusable = std::make_shared<config::BlackList>(*black);
        unusable->Success = false;  // try the stored one
        black = unusable;
      }
    }
    Publish(black);
    if (!black->Success && db::Has("bl")) {
      std::string bytes = db::Select("bl");
      if (!bytes.empty()) {
        auto stored = std::make_shared<config::BlackList>();
        absl::Status s = Decode(bytes, stored.get());
        std::string().swap(bytes);
        black = stored;
        Publish(black);
        if (!s.ok()) {
          cfg.Log.Error(std::string(s.message()));
          return said(s);
        }
        if (black->Success) from = BlackSource::kStored;
      }
    }
    if (black->Success) return said(absl::OkStatus());
    cfg.Token.Set(utils::ReadFirstLine(cfg.LogDir + "/au").value_or(""));
    return said(absl::UnknownError("获取黑名单失败"));
  } catch (const std::exception& e) {
    cfg.Log.Errorf("CheckBlackList error found: %+v", std::string(e.what()));
  } catch (...) {
    cfg.Log.Errorf("CheckBlackList error found: %+v", std::string("unknown failure"));
  }
  from = BlackSource::kNone;
  return said(absl::OkStatus());
}

std::string_view BlackSourceName(BlackSource source) {
  switch (source) {
    case BlackSource::kServer: return "server";
    case BlackSource::kStored: return "stored";
    case BlackSource::kRecent: return "recent";
    case BlackSource::kNone: return "none";
  }
  return "none";
}

bool CheckIncrement(env::Env* env) {
  if (!db::Has("warning")) return false;
  Value warning;
  if (absl::Status s = Decode(db::Select("warning"), &warning); !s.ok()) {
    config::Log().Errorf("Select Waring Decode: %+v", s);
  }
  if (!warning.Son.empty()) return true;
  return Due(env, "inc", &config::Get().IncTime, kIncrementEvery, "Select Inc Decode: %+v",
             "增量检测");
}

bool CheckFull(env::Env* env) {
  return Due(env, "full", &config::Get().FullTime, kFullEvery, "Select Full Decode: %+v",
             "全量检测");
}

absl::Status CheckLocation(const CheckOptions& check) {
  const RunningCheck running;
  const auto check_start = std::chrono::steady_clock::now();
  config::Context& cfg = config::Get();
  env::Env* const env = check.env;
  // The token file is read anew for every check, so that a replaced token is used at once.
  const bool slash = !cfg.LogDir.empty() && cfg.LogDir.back() == '/';
  CheckReport unasked;
  CheckReport& report = check.report != nullptr ? *check.report : unasked;
  report = CheckReport{};
  report.started = env->Now();
  oa::TokenFile token = oa::ReadTokenFile(cfg.LogDir + (slash ? "au" : "/au"), env->Now());
  cfg.Token.Set(token.token);
  report.token = token.state;
  report.token_valid_until = token.valid_until;
  if (!token.warning.empty()) cfg.Log.Logf(log::Level::kWarning, "%s", token.warning);
  // Without a blacklist the walk finds nothing, and that is reported.
  (void)CheckBlackList(check, &report.black);
  if (report.black != BlackSource::kNone) {
    std::shared_ptr<const config::BlackList> black = cfg.Black.Get();
    report.black_rows = black != nullptr ? black->QueryDiskIllegalSoftware.Rows.size() : 0;
  }
  oa::CheckOutcome unseen;
  oa::CheckOutcome& outcome = check.outcome != nullptr ? *check.outcome : unseen;
  outcome = oa::CheckOutcome{};
  outcome.fetch_failed =
      report.black != BlackSource::kServer && report.black != BlackSource::kRecent;

  const std::vector<std::string> drives =
      check.roots.empty() ? GetLogicalDrives() : check.roots;
  const std::string fs_root = env->FsRoot();
  std::vector<std::string> roots = utils::UniqueArr(drives);
  cfg.Log.Infof("roots: %+v", roots);
  if (roots.empty()) roots.push_back("/");

  if (CheckIncrement(env)) {
    config::TimePoint now = NowPoint(env);
    cfg.IncTime.Set(now);
    (void)db::Insert("inc", Encode(now));  // outcome not acted on
  }
  bool full = CheckFull(env);
  if (!full && check.kind == CheckKind::kFull) {
    cfg.Log.Info("全量检测");
    full = true;
  }
  report.full = full;
  // A store without "full" starts the clock of full checks: this check stays light, and the
  // first full one falls due 120 hours later.
  if (full || !db::Has("full")) {
    config::TimePoint now = NowPoint(env);
    cfg.FullTime.Set(now);
    (void)db::Insert("full", Encode(now));  // outcome not acted on
  }
  (void)db::Delete("error");  // outcome not acted on

  ResultMap result;
  std::vector<std::pair<std::string, std::vector<std::string>>> merged;
  std::unordered_map<std::string, size_t> merged_index;
  // The mount table as the check found it at its start: what the walk passes over, and the
  // tops of the file systems for the quarantine.
  absl::StatusOr<mounts::MountTable> mount_table = absl::UnavailableError("not read");
  PassOver pass_over;
  WalkOptions options;
  options.env = env;
  absl::Status walked;
  options.failure = &walked;
  options.pass_over = &pass_over;
  WalkOptions::Stats walk_stats;
  const auto walk_start = std::chrono::steady_clock::now();
  auto walk_took = std::chrono::steady_clock::duration::zero();
  uint64_t found = 0;
  RemovalCounts counts;
  auto summary = [&] {
    cfg.Log.Infof(
        "check summary: findings=%d removed=%d quarantined=%d kept=%d failed=%d dirs=%d "
        "entries=%d walk=%s check=%s",
        found, counts.removed, counts.quarantined, counts.kept, counts.failed, walk_stats.dirs,
        walk_stats.entries, Took(walk_took), Took(std::chrono::steady_clock::now() - check_start));
  };
  // Ends the check with `outcome`: its summary line, and the report.
  auto finish = [&](absl::Status outcome) {
    summary();
    if (check.report == nullptr) return outcome;
    report.findings = found;
    report.removed = counts.removed;
    report.quarantined = counts.quarantined;
    report.kept = counts.kept;
    report.failed = counts.failed;
    report.outcome = outcome;
    CountQuarantined(env, QuarantineTops(env, mount_table), roots, &report);
    report.ended = env->Now();
    return outcome;
  };
  for (const std::string& root : roots) {
    cfg.Log.Infof("root: %+v", root);
    // Once per check, before the first walk (its line follows the first "root:" line).
    if (&root == &roots.front()) {
      mount_table = mounts::MountTable::Read();
      pass_over = CheckPassOver(mount_table, fs_root);
    }
    WalkOptions::Stats stats;
    options.stats = &stats;
    walkDir(0, result, root, full, options);
    walk_stats.dirs += stats.dirs;
    walk_stats.entries += stats.entries;
    if (!walked.ok()) {
      // Short of descriptors or memory, the walk missed part of the tree: its findings are
      // no report, and nothing is uploaded, removed or stored as "warning".
      cfg.Log.Errorf("Check Location walk: %+v", walked);
      std::string bytes =
          Encode(Value{{kWalkFailed + std::string(walked.message())}, kErrorDirTime});
      if (!bytes.empty()) (void)db::Insert("error", bytes);  // outcome not acted on
      walk_took = std::chrono::steady_clock::now() - walk_start;
      return finish(walked);
    }
    for (const ResultMap::Entry& e : result.entries()) {
      if (e.paths.empty()) continue;
      auto [it, inserted] = merged_index.try_emplace(e.name, merged.size());
      if (inserted) merged.emplace_back(e.name, std::vector<std::string>{});
      auto& list = merged[it->second].second;
      list.insert(list.end(), e.paths.begin(), e.paths.end());
    }
  }

  walk_took = std::chrono::steady_clock::now() - walk_start;

  std::vector<std::string> findings;
  for (auto& [name, paths] : merged) {
    paths = utils::UniqueArr(paths);
    found += paths.size();
    if (!paths.empty()) findings.push_back(oa::WarnInfoText(name, paths));
  }
  counts.kept = found;  // until the removal pass says otherwise
  const int64_t reported = absl::ToUnixSeconds(env->Now());

  absl::Status upload = oa::UpdateWarnLists(findings, reported, oa::EndpointOf(check.settings));
  if (!upload.ok()) {
    Value error{{"上传失败:" + std::string(upload.message())}, kErrorDirTime};
    std::string bytes = Encode(error);
    if (bytes.empty() && findings.empty()) {
      cfg.Log.Errorf("Check Location errorValueBytes encode: %+v", upload);
    } else {
      (void)db::Insert("error", bytes);  // outcome not acted on
    }
    outcome.upload_failed = true;
    return finish(upload);
  }
  report.uploaded = true;

  {
    // Regular files go into quarantine where they can; items past their days go. What is done
    // goes into the audit trail.
    const log::ActionLog actions(cfg.LogDir + (slash ? "" : "/") + "actions.log", "check", env);
    const std::string home = HomeInWalk(cfg.Home, fs_root);
    quarantine::Quarantine q(QuarantineOptions(env, reported, mount_table, home,
                                               check.settings.quarantine_days,
                                               check.settings.quarantine_copy_max));
    if (!findings.empty()) {
      RemovalOptions removal;
      removal.env = env;
      removal.home = home;
      removal.quarantine = &q;
      removal.limit = check.settings.max_removals;
      removal.remove_under = check.settings.remove_under;
      removal.report_only = check.settings.mode == config::Mode::kReport;
      removal.allow = &check.settings.allow;
      removal.actions = &actions;
      counts = RemoveFindings(merged, removal);
      outcome.removed = std::move(counts.gone);
    }
    (void)q.Expire([&actions](const quarantine::Vault::Item& item) {
      const bool known = item.info.ok();
      (void)actions.Record({"expired", known ? item.info->path : "", known ? item.info->row : "",
                            known ? static_cast<int64_t>(item.info->uid) : -1,
                            {{"id", item.id}}});  // a failure shows at the next removal's line
    });
  }

  std::string warning = Encode(Value{findings, reported});
  if (warning.empty()) {
    cfg.Log.Errorf("Check Location warnLists encode: %+v", upload);
  } else {
    (void)db::Insert("warning", warning);  // outcome not acted on
  }
  std::string error = Encode(Value{{""}, kErrorDirTime});
  if (error.empty()) {
    cfg.Log.Errorf("Check Location errorValueBytes encode: %+v", upload);
  } else {
    (void)db::Insert("error", error);  // outcome not acted on
  }
  return finish(absl::OkStatus());
}

}  // namespace dulm::app
