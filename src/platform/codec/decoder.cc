// The decoder: takes the type definitions as they come, checks the value's type graph (known,
// acyclic, at most kMaxDepth deep) and its match with the target, then reads the value.
// Formats in codec.h.

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "platform/codec/codec.h"
#include "platform/codec/wire.h"

namespace dulm::codec {
namespace {

using internal::Corrupt;
using internal::Reader;

// Inside a lambda this leaves only the lambda; ReadStruct then hands the status on to its own
// caller.
#define DULM_RETURN_IF_ERROR(expr)           \
  do {                                       \
    if (absl::Status _s = (expr); !_s.ok()) { \
      return _s;                             \
    }                                        \
  } while (0)

enum class WireKind { kArray, kList, kStruct, kMap, kSelf };

struct WireField {
  std::string name;
  int64_t id = 0;
};

// The members in use depend on kind: a list has elem, a map key and elem, an array elem and len, a
// structure fields. Identifiers are stored unresolved, since a definition may name types defined
// after it; Check resolves them later.
struct WireType {
  WireKind kind = WireKind::kStruct;
  int self_kind = 0;  // for kSelf: 4, 5 or 6 (own binary form, binary or text marshaller)
  std::string name;
  int64_t elem = 0;
  int64_t key = 0;
  int64_t len = 0;
  std::vector<WireField> fields;
};

bool IsPredefined(int64_t id) { return id >= internal::kBoolId && id <= internal::kComplexId; }

absl::Status Mismatch(std::string_view what) {
  return absl::InvalidArgumentError(absl::StrCat("codec: type mismatch: ", std::string(what)));
}

// The fields of one structure: calls on_field(index) for each present field, which reads it.
template <typename F>
absl::Status ReadStruct(Reader* r, size_t field_count, F&& on_field) {
  // This is 2^64 - 1, so adding a step wraps round: a first step of 1 gives index 0, a first step
  // of 3 gives index 2.
  uint64_t index = static_cast<uint64_t>(-1);  // one before the first field
  for (;;) {
    uint64_t delta;
    DULM_RETURN_IF_ERROR(r->Uint(&delta));
    if (delta == 0) return absl::OkStatus();
    // Tested before the addition, so a huge step can't wrap index round to a small number. With
    // field_count 3 and index 1, a step of 1 passes and 2 is refused. index + 1 never exceeds
    // field_count, so the subtraction can't go below zero.
    if (delta > field_count - (index + 1)) return Corrupt("field number out of range");
    index += delta;
    DULM_RETURN_IF_ERROR(on_field(static_cast<size_t>(index)));
  }
}

absl::Status ReadTypeId(Reader* r, int64_t* id) { return r->Int(id); }

absl::Status ReadCommon(Reader* r, WireType* t) {
  return ReadStruct(r, 2, [&](size_t f) -> absl::Status {
    if (f == 0) {
      std::string_view name;
      DULM_RETURN_IF_ERROR(r->Text(&name));
      t->name = std::string(name);
      return absl::OkStatus();
    }
    int64_t ignored;  // the identifier the message itself gives is the one used
    return r->Int(&ignored);
  });
}

absl::Status ReadFieldList(Reader* r, std::vector<WireField>* fields) {
  uint64_t n;
  DULM_RETURN_IF_ERROR(r->Count(&n));
  fields->reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    WireField& f = fields->emplace_back();
    DULM_RETURN_IF_ERROR(ReadStruct(r, 2, [&](size_t k) -> absl::Status {
      if (k == 0) {
        std::string_view name;
        DULM_RETURN_IF_ERROR(r->Text(&name));
        f.name = std::string(name);
        return absl::OkStatus();
      }
      return ReadTypeId(r, &f.id);
    }));
  }
  return absl::OkStatus();
}

// One definition record: exactly one of its seven fields.
absl::Status ReadWireType(Reader* r, WireType* t) {
  bool seen = false;
  DULM_RETURN_IF_ERROR(ReadStruct(r, 7, [&](size_t kind) -> absl::Status {
    // ReadStruct alone would accept several rising fields, such as an array and then a list, and
    // their members would mix in one WireType.
    if (seen) return Corrupt("type definition of more than one kind");
    seen = true;
    switch (kind) {
      case 0:
        t->kind = WireKind::kArray;
        return ReadStruct(r, 3, [&](size_t f) -> absl::Status {
          if (f == 0) return ReadCommon(r, t);
          return ReadTypeId(r, f == 1 ? &t->elem : &t->len);
        });
      case 1:
        t->kind = WireKind::kList;
        return ReadStruct(r, 2, [&](size_t f) -> absl::Status {
          if (f == 0) return ReadCommon(r, t);
          return ReadTypeId(r, &t->elem);
        });
      case 2:
        t->kind = WireKind::kStruct;
        return ReadStruct(r, 2, [&](size_t f) -> absl::Status {
          if (f == 0) return ReadCommon(r, t);
          return ReadFieldList(r, &t->fields);
        });
      case 3:
        t->kind = WireKind::kMap;
        return ReadStruct(r, 3, [&](size_t f) -> absl::Status {
          if (f == 0) return ReadCommon(r, t);
          return ReadTypeId(r, f == 1 ? &t->key : &t->elem);
        });
      // ReadStruct keeps kind below 7, so 4, 5 and 6 arrive here. Their definitions hold nothing
      // but the common part.
      default:
        t->kind = WireKind::kSelf;
        t->self_kind = static_cast<int>(kind);
        return ReadStruct(r, 1, [&](size_t) { return ReadCommon(r, t); });
    }
  }));
  if (!seen) return Corrupt("empty type definition");
  return absl::OkStatus();
}

// Holds the state for one input. Run fills types_ from the definitions; the value message then
// goes through Check, Match and Read, which work from heights_ and plans_. Identifiers belong to
// the input that defines them, so each DecodeValue call makes a new Decoder.
class Decoder {
 public:
  // Takes length-prefixed messages one by one. A negative identifier adds a definition and the
  // loop goes on; a positive one brings the value and ends it, so bytes behind that message are
  // not looked at. Empty input has its own status, distinct from input that stops before a value.
  absl::Status Run(std::string_view bytes, const Type& target, void* value) {
    if (bytes.empty()) return absl::OutOfRangeError("EOF");
    Reader in(bytes);
    for (;;) {
      if (in.empty()) return internal::UnexpectedEOF();
      uint64_t n;
      DULM_RETURN_IF_ERROR(in.Uint(&n));
      if (n == 0) return Corrupt("empty message");
      Reader msg("");
      DULM_RETURN_IF_ERROR(in.Sub(n, &msg));
      int64_t id;
      DULM_RETURN_IF_ERROR(msg.Int(&id));
      if (id < 0) {
        DULM_RETURN_IF_ERROR(Define(id, &msg));
      } else {
        DULM_RETURN_IF_ERROR(ReadValue(id, &msg, target, value));
      }
      if (!msg.empty()) return Corrupt("extra data in message");
      if (id > 0) return absl::OkStatus();
    }
  }

 private:
  absl::Status Define(int64_t negated, Reader* msg) {
    // The lower bound is tested on the negative number first, because the smallest int64_t has no
    // positive counterpart and -negated would overflow. Accepted identifiers run from kFirstUserId
    // to 2147483647.
    if (negated < -static_cast<int64_t>(std::numeric_limits<int32_t>::max()) ||
        -negated < internal::kFirstUserId) {
      return Corrupt(absl::StrCat("type identifier ", negated, " out of range"));
    }
    int64_t id = -negated;
    if (types_.contains(id)) return Corrupt(absl::StrCat("duplicate type ", id));
    WireType t;
    DULM_RETURN_IF_ERROR(ReadWireType(msg, &t));
    types_.emplace(id, std::move(t));
    return absl::OkStatus();
  }

  absl::Status ReadValue(int64_t id, Reader* msg, const Type& target, void* value) {
    if (id == 0) return Corrupt("type identifier 0");
    int height = 0;
    // The order matters. Match recurses along the wire types with no cycle guard of its own, so
    // Check must accept them first. Read looks up types and plans without testing for a miss, so
    // Match must have succeeded.
    DULM_RETURN_IF_ERROR(Check(id, 1, &height));
    DULM_RETURN_IF_ERROR(Match(target, id));
    const WireType* t = Find(id);
    if (t == nullptr || t->kind != WireKind::kStruct) {
      uint64_t delta;  // a single value is written as the one field of a structure
      DULM_RETURN_IF_ERROR(msg->Uint(&delta));
      if (delta != 0) return Corrupt("non-zero field step before a single value");
    }
    return Read(msg, target, id, value);
  }

  // The pointer is good until types_ next grows. Only Define adds entries, and it never runs
  // during ReadValue, so callers may hold the result across their recursion.
  const WireType* Find(int64_t id) const {
    auto it = types_.find(id);
    return it == types_.end() ? nullptr : &it->second;
  }

  // Every type reachable from `id` is known, none is part of a cycle, and the deepest path
  // below `id` (at `depth`) stays within kMaxDepth. Gives the height of `id`.
  absl::Status Check(int64_t id, int depth, int* height) {
    if (IsPredefined(id)) {
      *height = 1;
      if (depth > kMaxDepth) return Corrupt("types nested too deeply");
      return absl::OkStatus();
    }
    const WireType* t = Find(id);
    if (t == nullptr) return Corrupt(absl::StrCat("unknown type identifier ", id));
    // An entry of 0 marks a type whose parts are still being walked, so meeting it again means the
    // type contains itself, directly or through others. A finished entry gives the height at once,
    // and a type used in many places is walked only once.
    auto [it, fresh] = heights_.try_emplace(id, 0);
    if (!fresh) {
      if (it->second == 0) return Corrupt(absl::StrCat("recursive type ", t->name));
      *height = it->second;
      // A known type can turn up deeper than where it was first measured, so the limit is tested
      // at each use. At depth 3, a type of height 2 reaches down to depth 4, which is 3 - 1 + 2.
      if (depth - 1 + *height > kMaxDepth) return Corrupt("types nested too deeply");
      return absl::OkStatus();
    }
    if (depth > kMaxDepth) return Corrupt("types nested too deeply");
    int below = 0;
    auto visit = [&](int64_t child) -> absl::Status {
      int h = 0;
      DULM_RETURN_IF_ERROR(Check(child, depth + 1, &h));
      if (h > below) below = h;
      return absl::OkStatus();
    };
    switch (t->kind) {
      case WireKind::kArray:
      case WireKind::kList:
        DULM_RETURN_IF_ERROR(visit(t->elem));
        break;
      case WireKind::kMap:
        DULM_RETURN_IF_ERROR(visit(t->key));
        DULM_RETURN_IF_ERROR(visit(t->elem));
        break;
      case WireKind::kStruct:
        for (const WireField& f : t->fields) DULM_RETURN_IF_ERROR(visit(f.id));
        break;
      // Nothing lies below a self-encoded value, so its height is 1, like that of a structure
      // without fields. A list of structures of integers gets 3: integer 1, structure 2, list 3.
      case WireKind::kSelf:
        break;
    }
    // Look the entry up again: the map may have grown below.
    *height = heights_[id] = below + 1;
    if (depth - 1 + *height > kMaxDepth) return Corrupt("types nested too deeply");
    return absl::OkStatus();
  }

  // Whether a value of wire type `id` can be read into `target`; for structures, the target
  // field of each stored field (-1 when the target lacks it) is kept for Read.
  absl::Status Match(const Type& target, int64_t id) {
    // The same wire type may be read into different targets, hence the pair. Each recursive call
    // moves one step down the wire types, which are free of cycles by now, so Match ends even when
    // the target type contains itself.
    auto key = std::make_pair(&target, id);
    if (plans_.contains(key)) return absl::OkStatus();
    const WireType* t = Find(id);
    switch (target.kind) {
      case Kind::kBool:
        if (id != internal::kBoolId) return Mismatch("bool");
        break;
      case Kind::kInt:
      case Kind::kUint:
        // Either integer form is accepted whatever the target's sign; ReadInteger decides later
        // whether the number itself fits.
        if (id != internal::kIntId && id != internal::kUintId) return Mismatch(target.name);
        break;
      case Kind::kString:
        if (id != internal::kStringId) return Mismatch("string");
        break;
      case Kind::kList:
        if (t == nullptr || t->kind != WireKind::kList) return Mismatch(target.name);
        DULM_RETURN_IF_ERROR(Match(*target.elem, t->elem));
        break;
      case Kind::kSelf:
        if (t == nullptr || t->kind != WireKind::kSelf || t->self_kind != 4) {
          return Mismatch(target.name);
        }
        break;
      case Kind::kStruct: {
        if (t == nullptr || t->kind != WireKind::kStruct) return Mismatch(target.name);
        // Indexed by stored field, holding target field numbers. Stored fields (a, b) against a
        // target (c, a) give {1, -1}: a goes to field 1 and b is skipped.
        std::vector<int> plan(t->fields.size(), -1);
        bool matched = false;
        for (size_t i = 0; i < t->fields.size(); ++i) {
          for (size_t k = 0; k < target.fields.size(); ++k) {
            if (target.fields[k].name != t->fields[i].name) continue;
            absl::Status s = Match(*target.fields[k].type, t->fields[i].id);
            if (!s.ok()) {
              return Mismatch(absl::StrCat("field ", t->name, ".", t->fields[i].name,
                                           " into ", target.name, ": ", s.message()));
            }
            plan[i] = static_cast<int>(k);
            matched = true;
            break;
          }
        }
        // Having no field name in common is an error only when both sides have fields. Stored (a)
        // into target (b) fails, while a target without fields passes and has everything skipped.
        if (!matched && !t->fields.empty() && !target.fields.empty()) {
          return Mismatch(absl::StrCat("no field of ", t->name, " matches ", target.name));
        }
        plans_.emplace(key, std::move(plan));
        return absl::OkStatus();
      }
    }
    plans_.emplace(key, std::vector<int>());
    return absl::OkStatus();
  }

  // Reads a value of wire type `id` into `v`, of the matched type `target`.
  absl::Status Read(Reader* r, const Type& target, int64_t id, void* v) {
    switch (target.kind) {
      case Kind::kBool: {
        uint64_t u;
        DULM_RETURN_IF_ERROR(r->Uint(&u));
        *static_cast<bool*>(v) = u != 0;
        return absl::OkStatus();
      }
      case Kind::kInt:
      case Kind::kUint:
        return ReadInteger(r, target, id, v);
      case Kind::kString: {
        std::string_view s;
        DULM_RETURN_IF_ERROR(r->Text(&s));
        static_cast<std::string*>(v)->assign(s);
        return absl::OkStatus();
      }
      case Kind::kList: {
        const WireType& t = *Find(id);
        uint64_t n;
        DULM_RETURN_IF_ERROR(r->Count(&n));  // every element takes a byte at least
        // Drops old elements, so the list ends up with just the stored ones. Each slot from
        // list_append is filled before the next is asked for.
        target.list_clear(v);
        for (uint64_t i = 0; i < n; ++i) {
          DULM_RETURN_IF_ERROR(Read(r, *target.elem, t.elem, target.list_append(v)));
        }
        return absl::OkStatus();
      }
      case Kind::kStruct: {
        const WireType& t = *Find(id);
        // Match stored this pair, and Read adds nothing to plans_, so the reference stays good
        // through the nested calls. Target fields that the message doesn't carry keep what they
        // held before, and that includes fields the encoder left out as zero.
        const std::vector<int>& plan = plans_.at(std::make_pair(&target, id));
        return ReadStruct(r, t.fields.size(), [&](size_t f) -> absl::Status {
          // The bytes must still be consumed, or the next field step would be read from the middle
          // of this value.
          if (plan[f] < 0) return Skip(r, t.fields[f].id);
          const Field& field = target.fields[plan[f]];
          return Read(r, *field.type, t.fields[f].id, field.mut(v));
        });
      }
      case Kind::kSelf: {
        std::string_view bytes;
        DULM_RETURN_IF_ERROR(r->Text(&bytes));
        return target.unmarshal(bytes, v);
      }
    }
    return absl::InternalError("codec: unknown kind");
  }

  static absl::Status ReadInteger(Reader* r, const Type& target, int64_t id, void* v) {
    bool negative = false;
    uint64_t magnitude = 0;  // the value when not negative
    int64_t i = 0;
    if (id == internal::kIntId) {
      DULM_RETURN_IF_ERROR(r->Int(&i));
      negative = i < 0;
      magnitude = static_cast<uint64_t>(i);
    } else {
      DULM_RETURN_IF_ERROR(r->Uint(&magnitude));
      i = static_cast<int64_t>(magnitude);
    }
    auto out_of_range = [&] {
      return absl::InvalidArgumentError(absl::StrCat(
          "codec: value ", negative ? absl::StrCat(i) : absl::StrCat(magnitude),
          " out of range for ", target.name));
    };
    if (target.kind == Kind::kInt) {
      // Negative numbers are compared as signed and the rest as unsigned, so a stored 2^63 counts
      // as too large, not as negative. With limits -128 and 127, -129 fails the first test and 200
      // the second.
      if (negative ? i < target.int_min
                   : magnitude > static_cast<uint64_t>(target.int_max)) {
        return out_of_range();
      }
      target.store_int(v, negative ? i : static_cast<int64_t>(magnitude));
    } else {
      // The sign needs its own test: -1 gives the magnitude 2^64 - 1, which a uint_max of that
      // size would let through.
      if (negative || magnitude > target.uint_max) return out_of_range();
      target.store_uint(v, magnitude);
    }
    return absl::OkStatus();
  }

  // Reads past a value of wire type `id`, whose graph Check accepted.
  absl::Status Skip(Reader* r, int64_t id) {
    uint64_t u;
    std::string_view bytes;
    switch (id) {
      case internal::kBoolId:
      case internal::kIntId:
      case internal::kUintId:
      case internal::kFloatId:
        return r->Uint(&u);
      case internal::kBytesId:
      case internal::kStringId:
        return r->Text(&bytes);
      case internal::kComplexId:
        DULM_RETURN_IF_ERROR(r->Uint(&u));
        return r->Uint(&u);
      default:
        break;
    }
    const WireType& t = *Find(id);
    switch (t.kind) {
      case WireKind::kArray:
      case WireKind::kList: {
        uint64_t n;
        DULM_RETURN_IF_ERROR(r->Count(&n));
        // The count is written although the type fixes the length, and the two must agree: with
        // len 3, a count of 2 is refused.
        if (t.kind == WireKind::kArray && n != static_cast<uint64_t>(t.len)) {
          return Corrupt("array length differs from its type");
        }
        for (uint64_t i = 0; i < n; ++i) DULM_RETURN_IF_ERROR(Skip(r, t.elem));
        return absl::OkStatus();
      }
      case WireKind::kMap: {
        uint64_t n;
        DULM_RETURN_IF_ERROR(r->Count(&n, 2));
        for (uint64_t i = 0; i < n; ++i) {
          DULM_RETURN_IF_ERROR(Skip(r, t.key));
          DULM_RETURN_IF_ERROR(Skip(r, t.elem));
        }
        return absl::OkStatus();
      }
      case WireKind::kStruct:
        return ReadStruct(r, t.fields.size(),
                          [&](size_t f) { return Skip(r, t.fields[f].id); });
      case WireKind::kSelf:
        return r->Text(&bytes);
    }
    return absl::InternalError("codec: unknown kind");
  }

  absl::flat_hash_map<int64_t, WireType> types_;
  absl::flat_hash_map<int64_t, int> heights_;  // 0 while being checked
  absl::flat_hash_map<std::pair<const Type*, int64_t>, std::vector<int>> plans_;
};

}  // namespace

// Type errors are reported before value is changed. An error met while reading, such as a number
// out of range in a later field, leaves the parts already read in value.
absl::Status DecodeValue(const Type& type, std::string_view bytes, void* value) {
  return Decoder().Run(bytes, type, value);
}

}  // namespace dulm::codec
