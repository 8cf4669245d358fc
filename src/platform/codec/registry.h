// The process-wide registry of type identifiers. Internal to the codec.

#ifndef DULM_PLATFORM_CODEC_REGISTRY_H_
#define DULM_PLATFORM_CODEC_REGISTRY_H_

#include <cstdint>

#include "platform/codec/type.h"

namespace dulm::codec::internal {

// The identifier of `type`: a predefined one, or the one the registry handed out, registering
// `type` and the types it is made of first when it is new (a structure before its fields'
// types, depth first; a list after its element type). Thread-safe; identifiers never change
// until ResetRegistryForTest.
int64_t IdOf(const Type& type);

}  // namespace dulm::codec::internal

#endif  // DULM_PLATFORM_CODEC_REGISTRY_H_
