// The self-describing binary encoding of stored records.
//
// One encoded value is a series of messages: the definitions of the types it needs, then the
// value itself. Each value carries every definition it needs, so a fresh decoder reads it.
//
//   stream     := message* ; definitions first, the value message last
//   message    := uint(length of the rest) body
//   body       := int(-id) wiretype       ; a type definition
//              |  int(id) value           ; the value; non-structures start with uint(0)
//   uint(v)    := v < 128: one byte v
//              |  byte(256 - n) then the n big-endian bytes of v, leading zeros dropped
//   int(i)     := uint(i >= 0 ? 2*i : 2*(-i-1)+1)
//   bool       := uint(0 or 1)
//   text       := uint(length) bytes
//   structure  := (uint(field index - previous index) field value)* 0
//                 ; fields whose value is zero (0, false, "", empty list) are left out, a
//                 ; field of structure type never is; the previous index starts at -1
//   list       := uint(count) element*
//   self       := uint(length) bytes       ; the type's own byte form
//
// Type identifiers: 1 bool, 2 signed integer, 3 unsigned integer, 6 text are predefined
// (4 float, 5 bytes and 7 complex are known to the decoder, which skips them). Every other type
// gets an identifier from one process-wide registry, from 64 up, in the order of first
// encoding; a structure takes its identifier before its fields' types (depth first), a list
// after its element type.
//
//   wiretype   := structure of exactly one of
//                   0 array {0 common, 1 int(elem), 2 int(len)}   1 list {0 common, 1 int(elem)}
//                   2 struct {0 common, 1 list of {0 text(name), 1 int(id)}}
//                   3 map {0 common, 1 int(key), 2 int(elem)}
//                   4, 5, 6 self {0 common}
//   common     := structure {0 text(name), 1 int(id)}
//
// Decoding matches structure fields by name, skips stored fields the target lacks, keeps the
// target's fields the value lacks, and takes an integer into any integer field it fits. It
// never trusts a length: every count is checked against the bytes left before anything is
// allocated, type graphs must be acyclic and at most kMaxDepth deep, and any malformed input
// gives an error.

#ifndef DULM_PLATFORM_CODEC_CODEC_H_
#define DULM_PLATFORM_CODEC_CODEC_H_

#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/codec/type.h"

namespace dulm::codec {

// The deepest type graph the decoder accepts (a value's type is at depth 1).
inline constexpr int kMaxDepth = 32;

// Writes one value of the described type with a fresh encoder. Thread-safe.
[[nodiscard]] absl::StatusOr<std::string> EncodeValue(const Type& type, const void* value);

// Reads one value from `bytes` into `*value`, of the described type, with a fresh decoder.
// Empty bytes give "EOF" and leave the value unchanged; on another error the value may have
// been filled in part. Bytes after the value's message are not read. Thread-safe.
[[nodiscard]] absl::Status DecodeValue(const Type& type, std::string_view bytes, void* value);

template <typename T>
[[nodiscard]] absl::StatusOr<std::string> Encode(const T& value) {
  return EncodeValue(TypeOf<T>(), &value);
}

template <typename T>
[[nodiscard]] absl::Status Decode(std::string_view bytes, T* value) {
  return DecodeValue(TypeOf<T>(), bytes, value);
}

// Forgets every identifier handed out, so that the next type encoded gets 64 again.
void ResetRegistryForTest();

}  // namespace dulm::codec

#endif  // DULM_PLATFORM_CODEC_CODEC_H_
