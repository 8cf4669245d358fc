// The scan store: the LevelDB database in <home>/db/info.db that keeps the check outcomes
// between runs, under the keys "bl", "inc", "full", "warning" and "error".

#ifndef DULM_DB_STORE_H_
#define DULM_DB_STORE_H_

#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/sync/mutex.h"

namespace leveldb {
class DB;
class Env;
}  // namespace leveldb

namespace dulm::db {

// An open store. Thread-safe: reads go straight to LevelDB; writes take one store-wide lock,
// so an Insert (its delete and its put) is never interleaved with another write.
class Store {
 public:
  // Opens the database in `dir` with LevelDB's default options, creating `dir` and its
  // missing parents. A directory another process holds open gives LevelDB's lock error.
  [[nodiscard]] static absl::StatusOr<std::shared_ptr<Store>> Open(const std::string& dir);
  // The same on the LevelDB environment `env` (a test's faulty one), which must outlive the
  // store.
  [[nodiscard]] static absl::StatusOr<std::shared_ptr<Store>> OpenWithEnv(
      const std::string& dir, leveldb::Env* env);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();  // closes the database and releases the directory

  // True when a record is stored under `key`; an error only when the store fails.
  [[nodiscard]] absl::StatusOr<bool> Has(std::string_view key) const;
  // The stored bytes; a NotFound error when the key is absent.
  [[nodiscard]] absl::StatusOr<std::string> Get(std::string_view key) const;
  // Replaces the record under `key` in one atomic write (the delete of the old record and the
  // put of the new). On failure the record stored before is unchanged. A value of more than
  // kFlushedValue bytes is in a table file when the call returns, so that no copy of it stays
  // in memory.
  static constexpr size_t kFlushedValue = 1 << 20;
  [[nodiscard]] absl::Status Insert(std::string_view key, std::string_view value);
  // Removes the record under `key`. An absent key gives OK and writes nothing.
  [[nodiscard]] absl::Status Delete(std::string_view key);

 private:
  explicit Store(std::unique_ptr<leveldb::DB> db);
  static absl::StatusOr<std::shared_ptr<Store>> OpenWith(const std::string& dir,
                                                         leveldb::Env* env);

  // Constant after construction
  const std::unique_ptr<leveldb::DB> db_;

  // Held across each write, and the presence test of Delete.
  sync::Mutex write_mu_;
};

}  // namespace dulm::db

#endif  // DULM_DB_STORE_H_
