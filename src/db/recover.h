// Opening the scan store at service start, mending a damaged one.
//
// The store keeps only caches and the last outcome, so a store that cannot be read is worth
// less than a working agent: a damaged one is repaired, or else set aside and replaced by a
// fresh one. A store that cannot be opened or repaired for any other reason (another process
// holds it, the disk is full or fails) is an error for the caller, which ends the process so
// that the service manager starts the agent again later.

#ifndef DULM_DB_RECOVER_H_
#define DULM_DB_RECOVER_H_

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "db/store.h"
#include "platform/env/env.h"

namespace leveldb {
class Env;
}  // namespace leveldb

namespace dulm::db {

// Opens the store in `dir` (as Store::Open does). When LevelDB finds it damaged (corrupt, or
// a file of it missing), logs "dulm leveldb connect: <error>" at error level and repairs it
// once with LevelDB's RepairDB; when it then opens, logs "dulm leveldb repaired: <dir>" (some
// records may be gone). When LevelDB still finds it damaged (the repair's own failure says
// corrupt, or the store does not open after it), logs "dulm leveldb repair failed: <error>",
// renames `dir` to `dir` + ".corrupt-<env's Now as YYYYMMDD-HHMMSS in its local zone>" (a
// suffix "-2", "-3", ... when that name is taken), which the agent never deletes, logs
// "dulm leveldb moved aside: <new name>", and opens a fresh store in `dir`.
// A repair that fails for want of space or on an I/O error, or finds too little room to run
// ("repair <dir>: no space left on device"), leaves the store where it is and returns
// "repair <dir>: <error>". Every other failure, and a fresh store that cannot be made,
// is returned (and not logged).
// `leveldb_env`, when not null, is the LevelDB environment to use; it must outlive the store.
[[nodiscard]] absl::StatusOr<std::shared_ptr<Store>> OpenRecovering(
    const std::string& dir, env::Env& env, leveldb::Env* leveldb_env = nullptr);

}  // namespace dulm::db

#endif  // DULM_DB_RECOVER_H_
