// Run-time descriptions of the C++ types the codec reads and writes.
//
// A record opts in with a free function in its own namespace, found by argument-dependent
// lookup, that returns one description for the life of the process:
//
//   const codec::Type& CodecType(const QdistRow*) {
//     static const codec::Type* type = new codec::Type(codec::StructType<QdistRow>(
//         "QdistRow", "config.QdistRow",
//         {codec::FieldOf<&QdistRow::Name>("Name"), ...}));
//     return *type;
//   }
//
// bool, the integer types, std::string and std::vector<T> of a described T are described by
// the codec itself. A self-encoding type (one that writes its own byte form) is described with
// SelfType.

#ifndef DULM_PLATFORM_CODEC_TYPE_H_
#define DULM_PLATFORM_CODEC_TYPE_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace dulm::codec {

enum class Kind : uint8_t { kBool, kInt, kUint, kString, kList, kStruct, kSelf };

struct Type;

struct Field {
  std::string name;
  const Type* type = nullptr;
  const void* (*get)(const void* record) = nullptr;
  void* (*mut)(void* record) = nullptr;
};

struct Type {
  Kind kind = Kind::kBool;
  std::string name;       // the name its definition carries: "Value", "[]string", "Time"
  std::string qualified;  // the name inside a list's name: "config.QdistRow", "string"

  // kInt: the range and the access of the C++ integer.
  int64_t int_min = 0;
  int64_t int_max = 0;
  int64_t (*load_int)(const void*) = nullptr;
  void (*store_int)(void*, int64_t) = nullptr;
  // kUint
  uint64_t uint_max = 0;
  uint64_t (*load_uint)(const void*) = nullptr;
  void (*store_uint)(void*, uint64_t) = nullptr;

  // kList: a std::vector of elem.
  const Type* elem = nullptr;
  size_t (*list_size)(const void*) = nullptr;
  const void* (*list_at)(const void*, size_t) = nullptr;
  void (*list_clear)(void*) = nullptr;
  void* (*list_append)(void*) = nullptr;  // appends a zero element and gives it

  // kStruct: the fields in declaration order.
  std::vector<Field> fields;

  // kSelf: the type's own byte form.
  absl::StatusOr<std::string> (*marshal)(const void*) = nullptr;
  absl::Status (*unmarshal)(std::string_view, void*) = nullptr;
};

template <typename T>
const Type& TypeOf();

namespace internal {

const Type& BoolType();
const Type& StringType();

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename M>
struct MemberOf;
template <typename S, typename M>
struct MemberOf<M S::*> {
  using Record = S;
  using Value = M;
};

template <typename T>
Type IntegerType() {
  Type t;
  std::string bits = std::to_string(sizeof(T) * 8);
  if constexpr (std::is_signed_v<T>) {
    t.kind = Kind::kInt;
    t.name = t.qualified = "int" + bits;
    t.int_min = std::numeric_limits<T>::min();
    t.int_max = std::numeric_limits<T>::max();
    t.load_int = [](const void* p) -> int64_t { return *static_cast<const T*>(p); };
    t.store_int = [](void* p, int64_t v) { *static_cast<T*>(p) = static_cast<T>(v); };
  } else {
    t.kind = Kind::kUint;
    t.name = t.qualified = "uint" + bits;
    t.uint_max = std::numeric_limits<T>::max();
    t.load_uint = [](const void* p) -> uint64_t { return *static_cast<const T*>(p); };
    t.store_uint = [](void* p, uint64_t v) { *static_cast<T*>(p) = static_cast<T>(v); };
  }
  return t;
}

template <typename V>
Type ListType() {
  using E = typename V::value_type;
  Type t;
  t.kind = Kind::kList;
  t.elem = &TypeOf<E>();
  t.name = t.qualified = "[]" + t.elem->qualified;
  t.list_size = [](const void* p) { return static_cast<const V*>(p)->size(); };
  t.list_at = [](const void* p, size_t i) -> const void* { return &(*static_cast<const V*>(p))[i]; };
  t.list_clear = [](void* p) { static_cast<V*>(p)->clear(); };
  t.list_append = [](void* p) -> void* { return &static_cast<V*>(p)->emplace_back(); };
  return t;
}

}  // namespace internal

// The description of T. Thread-safe; the result lives for the process.
template <typename T>
const Type& TypeOf() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return internal::BoolType();
  } else if constexpr (std::is_integral_v<U>) {
    static const Type* type = new Type(internal::IntegerType<U>());
    return *type;
  } else if constexpr (std::is_same_v<U, std::string>) {
    return internal::StringType();
  } else if constexpr (internal::IsVector<U>::value) {
    static const Type* type = new Type(internal::ListType<U>());
    return *type;
  } else {
    return CodecType(static_cast<const U*>(nullptr));
  }
}

// One field of a record: FieldOf<&QdistRow::Name>("Name").
template <auto Member>
Field FieldOf(std::string name) {
  using S = typename internal::MemberOf<decltype(Member)>::Record;
  using M = typename internal::MemberOf<decltype(Member)>::Value;
  Field f;
  f.name = std::move(name);
  f.type = &TypeOf<M>();
  f.get = [](const void* r) -> const void* { return &(static_cast<const S*>(r)->*Member); };
  f.mut = [](void* r) -> void* { return &(static_cast<S*>(r)->*Member); };
  return f;
}

// A record of the given fields, in declaration order. `name` is the name its definition
// carries, `qualified` the name a list of it is named after ("[]" + qualified).
template <typename S>
Type StructType(std::string name, std::string qualified, std::vector<Field> fields) {
  Type t;
  t.kind = Kind::kStruct;
  t.name = std::move(name);
  t.qualified = std::move(qualified);
  t.fields = std::move(fields);
  return t;
}

// A type that writes its own byte form with Marshal and reads it back with Unmarshal:
//   absl::StatusOr<std::string> Marshal(const S&);
//   absl::Status Unmarshal(std::string_view, S*);
template <typename S, absl::StatusOr<std::string> (*Marshal)(const S&),
          absl::Status (*Unmarshal)(std::string_view, S*)>
Type SelfType(std::string name, std::string qualified) {
  Type t;
  t.kind = Kind::kSelf;
  t.name = std::move(name);
  t.qualified = std::move(qualified);
  t.marshal = [](const void* p) { return Marshal(*static_cast<const S*>(p)); };
  t.unmarshal = [](std::string_view b, void* p) { return Unmarshal(b, static_cast<S*>(p)); };
  return t;
}

}  // namespace dulm::codec

#endif  // DULM_PLATFORM_CODEC_TYPE_H_
