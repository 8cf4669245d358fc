#include "db/recover.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "config/config.h"
#include "leveldb/db.h"
#include "leveldb/env.h"
#include "leveldb/options.h"
#include "utils/oserror.h"

namespace dulm::db {
namespace {

// A store LevelDB can read no further: corrupt, or a file it lists is missing (LevelDB says
// NotFound only then, since a missing store is created).
bool Damaged(const absl::Status& st) {
  return absl::IsDataLoss(st) || absl::IsNotFound(st);
}

// `dir` + ".corrupt-<time>", with a number after it when that name is taken.
std::string AsideName(const std::string& dir, env::Env& env) {
  const std::string base =
      dir + ".corrupt-" + absl::FormatTime("%Y%m%d-%H%M%S", env.Now(), env.LocalZone());
  std::string name = base;
  std::error_code ec;
  for (int n = 2; std::filesystem::symlink_status(name, ec).type() !=
                  std::filesystem::file_type::not_found;
       ++n) {
    name = absl::StrCat(base, "-", n);
  }
  return name;
}

// Whether the file system of `dir` has room for a repair, which writes every log file anew as
// a table beside a new descriptor. A repair that runs out of space has already moved the logs
// out of the store (into lost/), and with them the newest records. True when it cannot tell.
bool RoomToRepair(const std::string& dir) {
  std::error_code ec;
  const std::filesystem::space_info space = std::filesystem::space(dir, ec);
  if (ec) return true;
  uintmax_t needed = 1 << 20;  // the descriptor, the info log, a margin
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".log") needed += e.file_size(ec);
  }
  return space.free >= needed;
}

}  // namespace

absl::StatusOr<std::shared_ptr<Store>> OpenRecovering(const std::string& dir, env::Env& env,
                                                      leveldb::Env* leveldb_env) {
  absl::StatusOr<std::shared_ptr<Store>> store = Store::OpenWithEnv(dir, leveldb_env);
  if (store.ok() || !Damaged(store.status())) return store;
  config::Log().Errorf("dulm leveldb connect: %+v", store.status());

  if (!RoomToRepair(dir)) {
    return absl::ResourceExhaustedError("repair " + dir + ": " + utils::ErrnoText(ENOSPC));
  }
  leveldb::Options options;
  if (leveldb_env != nullptr) options.env = leveldb_env;
  leveldb::Status repaired = leveldb::RepairDB(dir, options);
  if (repaired.ok()) {
    store = Store::OpenWithEnv(dir, leveldb_env);
    if (store.ok()) {
      config::Log().Errorf("dulm leveldb repaired: %s", dir);
      return store;
    }
    if (!Damaged(store.status())) return store;
    config::Log().Errorf("dulm leveldb repair failed: %v", store.status());
  } else if (repaired.IsCorruption()) {
    config::Log().Errorf("dulm leveldb repair failed: %v", repaired.ToString());
  } else {
    // The repair could not write (a full or failing disk): that says nothing against the
    // store, which stays where it is for a later start to repair.
    return absl::UnavailableError("repair " + dir + ": " + repaired.ToString());
  }

  const std::string aside = AsideName(dir, env);
  std::error_code ec;
  std::filesystem::rename(dir, aside, ec);
  if (ec) return absl::UnavailableError("rename " + dir + " " + aside + ": " + ec.message());
  config::Log().Errorf("dulm leveldb moved aside: %s", aside);
  return Store::OpenWithEnv(dir, leveldb_env);
}

}  // namespace dulm::db
