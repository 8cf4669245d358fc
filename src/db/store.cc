#include "db/store.h"

#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "leveldb/db.h"
#include "leveldb/env.h"
#include "leveldb/options.h"
#include "leveldb/status.h"
#include "leveldb/write_batch.h"

namespace dulm::db {
namespace {

leveldb::Slice ToSlice(std::string_view s) { return leveldb::Slice(s.data(), s.size()); }

// LevelDB's status as ours; the message is LevelDB's own text.
absl::Status FromLevelDB(const leveldb::Status& s) {
  if (s.ok()) return absl::OkStatus();
  std::string text = s.ToString();
  if (s.IsNotFound()) return absl::NotFoundError(text);
  if (s.IsCorruption()) return absl::DataLossError(text);
  if (s.IsInvalidArgument()) return absl::InvalidArgumentError(text);
  if (s.IsNotSupportedError()) return absl::UnimplementedError(text);
  return absl::UnavailableError(text);  // IO errors, the lock of another process among them
}

}  // namespace

Store::Store(std::unique_ptr<leveldb::DB> db) : db_(std::move(db)) {}

Store::~Store() = default;

absl::StatusOr<std::shared_ptr<Store>> Store::Open(const std::string& dir) {
  return OpenWith(dir, nullptr);
}

absl::StatusOr<std::shared_ptr<Store>> Store::OpenWithEnv(const std::string& dir,
                                                                 leveldb::Env* env) {
  return OpenWith(dir, env);
}

absl::StatusOr<std::shared_ptr<Store>> Store::OpenWith(const std::string& dir,
                                                       leveldb::Env* env) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return absl::UnavailableError("mkdir " + dir + ": " + ec.message());

  leveldb::Options options;
  options.create_if_missing = true;
  if (env != nullptr) options.env = env;
  leveldb::DB* raw = nullptr;
  leveldb::Status s = leveldb::DB::Open(options, dir, &raw);
  if (!s.ok()) return FromLevelDB(s);
  return std::shared_ptr<Store>(new Store(std::unique_ptr<leveldb::DB>(raw)));
}

absl::StatusOr<bool> Store::Has(std::string_view key) const {
  std::string ignored;
  leveldb::Status s = db_->Get(leveldb::ReadOptions(), ToSlice(key), &ignored);
  if (s.IsNotFound()) return false;
  if (!s.ok()) return FromLevelDB(s);
  return true;
}

absl::StatusOr<std::string> Store::Get(std::string_view key) const {
  std::string value;
  leveldb::Status s = db_->Get(leveldb::ReadOptions(), ToSlice(key), &value);
  if (!s.ok()) return FromLevelDB(s);
  return value;
}

absl::Status Store::Insert(std::string_view key, std::string_view value) {
  // LevelDB has no transactions; one batch is applied whole or not at all, and the lock keeps
  // other writes out while it is.
  auto batch = std::make_unique<leveldb::WriteBatch>();
  batch->Delete(ToSlice(key));
  batch->Put(ToSlice(key), ToSlice(value));
  sync::MutexLock lock(&write_mu_);
  leveldb::Status s = db_->Write(leveldb::WriteOptions(), batch.get());
  batch.reset();
  if (s.ok() && value.size() > kFlushedValue) {
    // The value would stay in the memory table until a later write finds it full, and be
    // written out then, whatever else the process holds at that moment. A compaction of the
    // empty key, which the store never holds, writes the memory table to a table file now and
    // compacts nothing: no table holds that key.
    const leveldb::Slice none;
    db_->CompactRange(&none, &none);
  }
  return FromLevelDB(s);
}

absl::Status Store::Delete(std::string_view key) {
  sync::MutexLock lock(&write_mu_);
  absl::StatusOr<bool> present = Has(key);
  if (!present.ok()) return present.status();
  if (!*present) return absl::OkStatus();
  return FromLevelDB(db_->Delete(leveldb::WriteOptions(), ToSlice(key)));
}

}  // namespace dulm::db
