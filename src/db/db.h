// The store operations on the process's open store, the handle in config::Get().DB.
//
// Thread-safe. With no store open, Has and Select answer as for a store error and Insert and
// Delete fail.

#ifndef DULM_DB_DB_H_
#define DULM_DB_DB_H_

#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "db/store.h"

namespace dulm::db {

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
