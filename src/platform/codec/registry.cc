/*
 * Numbers types for the whole process, under one mutex. Booleans, integers and strings map to
 * fixed constants; other types are looked up by the address of their Type object and take the next
 * number when new. Two equal descriptions at different addresses therefore get different numbers.
 */
#include "platform/codec/registry.h"

#include "absl/container/flat_hash_map.h"
#include "platform/codec/codec.h"
#include "platform/codec/wire.h"
#include "platform/sync/mutex.h"

namespace dulm::codec::internal {
namespace {

class Registry {
 public:
  int64_t IdOf(const Type& type) {
    sync::MutexLock lock(&mu_);
    return AssignLocked(type);
  }

  void Reset() {
    sync::MutexLock lock(&mu_);
    ids_.clear();
    next_ = kFirstUserId;
  }

 private:
  int64_t AssignLocked(const Type& type) EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    switch (type.kind) {
      case Kind::kBool:
        return kBoolId;
      case Kind::kInt:
        return kIntId;
      case Kind::kUint:
        return kUintId;
      case Kind::kString:
        return kStringId;
      default:
        break;
    }
    if (auto it = ids_.find(&type); it != ids_.end()) return it->second;
    if (type.kind == Kind::kList) {
      AssignLocked(*type.elem);
      // Registering the element may have registered this list too. Take a list L of structures S
      // that hold an L: S gets its number first, its field then numbers L, and a second number
      // here would replace that one.
      if (auto it = ids_.find(&type); it != ids_.end()) return it->second;
      return ids_[&type] = next_++;
    }
    // Stored before the fields are visited, so a structure that contains itself finds its number
    // instead of recursing forever.
    int64_t id = ids_[&type] = next_++;
    for (const Field& f : type.fields) AssignLocked(*f.type);
    return id;
  }

  sync::Mutex mu_;
  absl::flat_hash_map<const Type*, int64_t> ids_ GUARDED_BY(mu_);
  int64_t next_ GUARDED_BY(mu_) = kFirstUserId;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry();  // never destroyed: encoders may run at exit
  return *registry;
}

}  // namespace

int64_t IdOf(const Type& type) { return TheRegistry().IdOf(type); }

}  // namespace dulm::codec::internal

namespace dulm::codec {

void ResetRegistryForTest() { internal::TheRegistry().Reset(); }

}  // namespace dulm::codec
