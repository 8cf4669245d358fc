#include "platform/codec/registry.h"

#include <mutex>

#include "absl/container/flat_hash_map.h"
#include "platform/codec/codec.h"
#include "platform/codec/wire.h"

namespace dulm::codec::internal {
namespace {

class Registry {
 public:
  int64_t IdOf(const Type& type) {
    std::lock_guard<std::mutex> lock(mu_);
    return AssignLocked(type);
  }

  void Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    ids_.clear();
    next_ = kFirstUserId;
  }

 private:
  // REQUIRES: mu_ is held.
  int64_t AssignLocked(const Type& type) {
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
      if (auto it = ids_.find(&type); it != ids_.end()) return it->second;
      return ids_[&type] = next_++;
    }
    int64_t id = ids_[&type] = next_++;
    for (const Field& f : type.fields) AssignLocked(*f.type);
    return id;
  }

  // A std::mutex rather than absl::Mutex: the system's Abseil is not built with the thread
  // sanitizer, which would then not see this lock.
  std::mutex mu_;
  // Guarded by mu_
  absl::flat_hash_map<const Type*, int64_t> ids_;
  int64_t next_ = kFirstUserId;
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
