#include "db/db.h"

#include <memory>

#include "config/config.h"

namespace dulm::db {
namespace {

// The innermost StoreInUse of this thread, or null.
thread_local StoreInUse* in_use = nullptr;

std::shared_ptr<Store> Handle() { return StoreInUse::Current(); }

absl::Status NotOpen() { return absl::FailedPreconditionError("leveldb: closed"); }

}  // namespace

std::shared_ptr<Store> StoreInUse::Current() {
  return in_use != nullptr ? in_use->store_ : config::Get().DB.Get();
}

StoreInUse::StoreInUse() : outer_(in_use), store_(Current()) { in_use = this; }

StoreInUse::~StoreInUse() { in_use = outer_; }

bool Has(std::string_view key) {
  std::shared_ptr<Store> store = Handle();
  if (store == nullptr) return false;
  absl::StatusOr<bool> present = store->Has(key);
  return present.ok() && *present;
}

std::string Select(std::string_view key) {
  std::shared_ptr<Store> store = Handle();
  if (store == nullptr) return "";
  absl::StatusOr<std::string> value = store->Get(key);
  if (!value.ok()) return "";
  return *std::move(value);
}

absl::Status Insert(std::string_view key, std::string_view value) {
  std::shared_ptr<Store> store = Handle();
  if (store == nullptr) return NotOpen();
  return store->Insert(key, value);
}

absl::Status Delete(std::string_view key) {
  std::shared_ptr<Store> store = Handle();
  if (store == nullptr) return NotOpen();
  return store->Delete(key);
}

}  // namespace dulm::db
