// The store operations on the process's open store, the handle in config::Get().DB, or on the
// store that a StoreInUse of the calling thread holds.
//
// Thread-safe. With no store open, Has and Select answer as for a store error and Insert and
// Delete fail.

#ifndef DULM_DB_DB_H_
#define DULM_DB_DB_H_

#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "db/store.h"

namespace dulm::db {

// While it lives, the store operations of the calling thread use the store that was open when
// it was made, even after the service has let go of it (serving failed while a check ran):
// the store stays open until the last holder is gone. Made on the stack by a task that must
// see one store from its start to its end (a check); nesting is allowed.
class StoreInUse {
 public:
  StoreInUse();
  ~StoreInUse();
  StoreInUse(const StoreInUse&) = delete;
  StoreInUse& operator=(const StoreInUse&) = delete;

  // The store the calling thread's operations use now: its innermost StoreInUse's, or else
  // the one in config::Get().DB (null when none is open).
  static std::shared_ptr<Store> Current();

 private:
  StoreInUse* const outer_;
  const std::shared_ptr<Store> store_;
};

// True when a record is stored under `key`. A store error counts as false.
bool Has(std::string_view key);

// The stored value; empty bytes when there is none or the read fails.
std::string Select(std::string_view key);

// Replaces the record under `key` atomically. On failure the record stored before is unchanged
// and the store's error is returned. Empty `value` bytes are stored as an empty value.
[[nodiscard]] absl::Status Insert(std::string_view key, std::string_view value);

// Removes the record under `key`; an absent key gives OK without touching the store.
[[nodiscard]] absl::Status Delete(std::string_view key);

}  // namespace dulm::db

#endif  // DULM_DB_DB_H_
