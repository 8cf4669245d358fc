// CheckLocation, in this order:
//   1. CheckBlackList (its result not acted on: without a blacklist the walk finds nothing).
//   2. roots := UniqueArr(GetLogicalDrives()), logged as "roots: %+v"; none: "/".
//   3. CheckIncrement: IncTime := now, stored under "inc" as Encode gives it.
//   4. CheckFull: FullTime := now, stored under "full"; this is the walk's full flag.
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
//      the row name directly followed by the path.
//  11. "warning" := {findings, reported}.  12. "error" := {[""], 52}.  13. OK.
// Store errors are not acted on. An encoding failure stores the empty value in steps 3, 4 and
// 9 (with findings); otherwise the write is skipped with a log line.

#include "app/listenapp.h"

#include <fcntl.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "app/buffer.h"
#include "app/models.h"
#include "app/result_map.h"
#include "app/walker.h"
#include "config/config.h"
#include "db/db.h"
#include "oa/black.h"
#include "oa/warn.h"
#include "platform/codec/timeform.h"
#include "utils/file_read.h"
#include "utils/list.h"
#include "utils/remove_nofollow.h"

namespace dulm::app {
namespace {

constexpr absl::Duration kIncrementEvery = absl::Hours(24);
constexpr absl::Duration kFullEvery = absl::Hours(120);
constexpr int64_t kErrorDirTime = 52;
// Before the reason of a walk stopped for want of descriptors or memory, under "error".
constexpr char kWalkFailed[] = "遍历失败:";

struct Seams {
  std::mutex mu;
  std::function<absl::Time()> now;
  std::function<config::BlackList()> fetch;
  std::vector<std::string> roots;
  bool roots_set = false;
  std::string fs_root;
};

Seams& TestSeams() {
  static Seams* seams = new Seams;
  return *seams;
}

absl::Time Now() {
  Seams& s = TestSeams();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.now ? s.now() : absl::Now();
}

config::TimePoint NowPoint() { return config::TimePoint{Now(), codec::LocalZone()}; }

config::BlackList Fetch() {
  std::function<config::BlackList()> fetch;
  {
    Seams& s = TestSeams();
    std::lock_guard<std::mutex> lock(s.mu);
    fetch = s.fetch;
  }
  return fetch ? fetch() : oa::GetBlackList();
}

void Publish(const config::BlackList& black) {
  config::Get().Black.Set(std::make_shared<const config::BlackList>(black));
}

// Loads a time record into `field`; answers whether the check it plans is due.
bool Due(std::string_view key, config::Guarded<config::TimePoint>* field, absl::Duration every,
         std::string_view decode_error, std::string_view due_line) {
  if (!db::Has(key)) return false;
  config::TimePoint t = field->Get();
  absl::Status s = Decode(db::Select(key), &t);
  field->Set(t);
  if (!s.ok()) {
    config::Log().Errorf(decode_error, s);
    return true;
  }
  if (t.time + every < Now()) {
    config::Log().Info(due_line);
    return true;
  }
  return false;
}

// Removes `path`, never following a symbolic link; with a test root, beneath it.
void Remove(const std::string& path, const std::string& fs_root) {
  if (fs_root.empty()) {
    (void)utils::RemoveFileNoFollow(path);  // outcome not acted on
    return;
  }
  int root = ::open(fs_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return;
  (void)utils::RemoveFileNoFollowAt(root, path);  // outcome not acted on
  ::close(root);
}

}  // namespace

absl::Status CheckBlackList() {
  config::Context& cfg = config::Get();
  try {
    config::BlackList black = Fetch();
    Publish(black);
    cfg.Log.Trace(&black);
    if (black.Success) {
      std::string bytes = Encode(black);
      if (!bytes.empty()) {
        (void)db::Insert("bl", bytes);  // outcome not acted on
      } else {
        black.Success = false;  // try the stored one
        Publish(black);
      }
    }
    if (!black.Success && db::Has("bl")) {
      std::string bytes = db::Select("bl");
      if (!bytes.empty()) {
        absl::Status s = Decode(bytes, &black);
        Publish(black);
        if (!s.ok()) {
          cfg.Log.Error(std::string(s.message()));
          return s;
        }
      }
    }
    if (black.Success) return absl::OkStatus();
    cfg.Token.Set(utils::FileReadLine(cfg.LogDir + "/au", 0, 1));
    return absl::UnknownError("获取黑名单失败");
  } catch (const std::exception& e) {
    cfg.Log.Errorf("CheckBlackList error found: %+v", std::string(e.what()));
  } catch (...) {
    cfg.Log.Errorf("CheckBlackList error found: %+v", std::string("unknown failure"));
  }
  return absl::OkStatus();
}

bool CheckIncrement() {
  if (!db::Has("warning")) return false;
  Value warning;
  if (absl::Status s = Decode(db::Select("warning"), &warning); !s.ok()) {
    config::Log().Errorf("Select Waring Decode: %+v", s);
  }
  if (!warning.Son.empty()) return true;
  return Due("inc", &config::Get().IncTime, kIncrementEvery, "Select Inc Decode: %+v",
             "增量检测");
}

bool CheckFull() {
  return Due("full", &config::Get().FullTime, kFullEvery, "Select Full Decode: %+v",
             "全量检测");
}

absl::Status CheckLocation() {
  config::Context& cfg = config::Get();
  (void)CheckBlackList();  // without a blacklist the walk finds nothing, and that is reported

  std::vector<std::string> drives;
  std::string fs_root;
  {
    Seams& s = TestSeams();
    std::lock_guard<std::mutex> lock(s.mu);
    drives = s.roots_set ? s.roots : GetLogicalDrives();
    fs_root = s.fs_root;
  }
  std::vector<std::string> roots = utils::UniqueArr(drives);
  cfg.Log.Infof("roots: %+v", roots);
  if (roots.empty()) roots.push_back("/");

  if (CheckIncrement()) {
    config::TimePoint now = NowPoint();
    cfg.IncTime.Set(now);
    (void)db::Insert("inc", Encode(now));  // outcome not acted on
  }
  bool full = false;
  if (CheckFull()) {
    config::TimePoint now = NowPoint();
    cfg.FullTime.Set(now);
    (void)db::Insert("full", Encode(now));  // outcome not acted on
    full = true;
  }
  (void)db::Delete("error");  // outcome not acted on

  ResultMap result;
  std::vector<std::pair<std::string, std::vector<std::string>>> merged;
  std::unordered_map<std::string, size_t> merged_index;
  WalkOptions options;
  options.fs_root = fs_root;
  absl::Status walked;
  options.failure = &walked;
  for (const std::string& root : roots) {
    cfg.Log.Infof("root: %+v", root);
    walkDir(0, result, root, full, options);
    if (!walked.ok()) {
      // Short of descriptors or memory, the walk missed part of the tree: its findings are
      // no report, and nothing is uploaded, removed or stored as "warning".
      cfg.Log.Errorf("Check Location walk: %+v", walked);
      std::string bytes =
          Encode(Value{{kWalkFailed + std::string(walked.message())}, kErrorDirTime});
      if (!bytes.empty()) (void)db::Insert("error", bytes);  // outcome not acted on
      return walked;
    }
    for (const ResultMap::Entry& e : result.entries()) {
      if (e.paths.empty()) continue;
      auto [it, inserted] = merged_index.try_emplace(e.name, merged.size());
      if (inserted) merged.emplace_back(e.name, std::vector<std::string>{});
      auto& list = merged[it->second].second;
      list.insert(list.end(), e.paths.begin(), e.paths.end());
    }
  }

  std::vector<std::string> findings;
  for (auto& [name, paths] : merged) {
    paths = utils::UniqueArr(paths);
    if (!paths.empty()) findings.push_back(oa::WarnInfoText(name, paths));
  }
  const int64_t reported = absl::ToUnixSeconds(Now());

  absl::Status upload = oa::UpdateWarnLists(findings, reported);
  if (!upload.ok()) {
    Value error{{"上传失败:" + std::string(upload.message())}, kErrorDirTime};
    std::string bytes = Encode(error);
    if (bytes.empty() && findings.empty()) {
      cfg.Log.Errorf("Check Location errorValueBytes encode: %+v", upload);
    } else {
      (void)db::Insert("error", bytes);  // outcome not acted on
    }
    return upload;
  }

  if (!findings.empty()) {
    for (const auto& [name, paths] : merged) {
      for (const std::string& path : paths) {
        Remove(path, fs_root);
        cfg.Log.Info(name, path);
      }
    }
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
  return absl::OkStatus();
}

void SetClockForTest(std::function<absl::Time()> now) {
  Seams& s = TestSeams();
  std::lock_guard<std::mutex> lock(s.mu);
  s.now = std::move(now);
}

void SetBlackListFetchForTest(std::function<config::BlackList()> fetch) {
  Seams& s = TestSeams();
  std::lock_guard<std::mutex> lock(s.mu);
  s.fetch = std::move(fetch);
}

void SetRootsForTest(std::vector<std::string> roots, std::string fs_root) {
  Seams& s = TestSeams();
  std::lock_guard<std::mutex> lock(s.mu);
  s.roots_set = !roots.empty();
  s.roots = std::move(roots);
  s.fs_root = std::move(fs_root);
}

}  // namespace dulm::app
