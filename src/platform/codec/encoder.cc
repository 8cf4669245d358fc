// The encoder: definitions of the value's types in the order the value needs them, then the
// value message. Formats in codec.h.

#include <string>

#include "absl/container/flat_hash_set.h"
#include "platform/codec/codec.h"
#include "platform/codec/registry.h"
#include "platform/codec/wire.h"

namespace dulm::codec {
namespace {

using internal::IdOf;
using internal::PutInt;
using internal::PutText;
using internal::PutUint;
using internal::StructWriter;

bool IsPredefined(const Type& t) {
  return t.kind == Kind::kBool || t.kind == Kind::kInt || t.kind == Kind::kUint ||
         t.kind == Kind::kString;
}

// The field indexes of a definition's records.
enum WireTypeField { kWireList = 1, kWireStruct = 2, kWireSelf = 4 };

// An empty name is left out, and the decoder's WireType then keeps its empty default.
void PutCommon(std::string* out, const Type& t, int64_t id) {
  StructWriter w(out);
  if (!t.name.empty()) {
    w.Field(0);
    PutText(out, t.name);
  }
  w.Field(1);
  PutInt(out, id);
  w.End();
}

// Good for one Run, which moves out_ away at the end. Each message is built in a string of its
// own, because its length has to come first in the output.
class Encoder {
 public:
  absl::StatusOr<std::string> Run(const Type& type, const void* value) {
    int64_t id = IdOf(type);  // registers the whole type first
    // Definitions go ahead of the value, because the decoder resolves identifiers only from
    // definitions it has already read.
    SendType(type);
    std::string body;
    // The sign tells the messages apart: the identifier is positive before a value and negated
    // before a definition. The 0 that follows for anything but a structure is the field step the
    // decoder expects before a single value.
    PutInt(&body, id);
    if (type.kind != Kind::kStruct) PutUint(&body, 0);
    if (absl::Status s = PutValue(&body, type, value); !s.ok()) return s;
    PutMessage(body);
    return std::move(out_);
  }

 private:
  void PutMessage(std::string_view body) {
    PutUint(&out_, body.size());
    out_.append(body);
  }

  // The definition of `t`, then those of the types it is made of, each once.
  void SendType(const Type& t) {
    // Marks t as sent before its parts are visited, so a structure that contains itself ends the
    // recursion here on the second visit. Types are told apart by address.
    if (IsPredefined(t) || !sent_.insert(&t).second) return;
    int64_t id = IdOf(t);
    std::string body;
    PutInt(&body, -id);
    StructWriter wire(&body);
    switch (t.kind) {
      case Kind::kList: {
        wire.Field(kWireList);
        StructWriter list(&body);
        list.Field(0);
        PutCommon(&body, t, id);
        list.Field(1);
        PutInt(&body, IdOf(*t.elem));
        list.End();
        break;
      }
      case Kind::kStruct: {
        wire.Field(kWireStruct);
        StructWriter st(&body);
        st.Field(0);
        PutCommon(&body, t, id);
        // Without fields the list is left out altogether, and the decoder's fields vector stays
        // empty.
        if (!t.fields.empty()) {
          st.Field(1);
          PutUint(&body, t.fields.size());
          for (const Field& f : t.fields) {
            StructWriter fw(&body);
            if (!f.name.empty()) {
              fw.Field(0);
              PutText(&body, f.name);
            }
            fw.Field(1);
            PutInt(&body, IdOf(*f.type));
            fw.End();
          }
        }
        st.End();
        break;
      }
      default: {  // Kind::kSelf
        wire.Field(kWireSelf);
        StructWriter self(&body);
        self.Field(0);
        PutCommon(&body, t, id);
        self.End();
        break;
      }
    }
    wire.End();
    PutMessage(body);
    // The definition just sent already names these types by identifier. The order works because
    // the decoder looks identifiers up when the value arrives, not while it reads definitions.
    if (t.kind == Kind::kList) SendType(*t.elem);
    for (const Field& f : t.fields) SendType(*f.type);
  }

  // Asked only about the fields of a structure. List elements are written whatever their value,
  // since they carry no numbers of their own and the count promises all of them.
  static bool IsZero(const Type& t, const void* v) {
    switch (t.kind) {
      case Kind::kBool:
        return !*static_cast<const bool*>(v);
      case Kind::kInt:
        return t.load_int(v) == 0;
      case Kind::kUint:
        return t.load_uint(v) == 0;
      case Kind::kString:
        return static_cast<const std::string*>(v)->empty();
      case Kind::kList:
        return t.list_size(v) == 0;
      default:
        return false;  // structures and self-encoding values are always written
    }
  }

  absl::Status PutValue(std::string* out, const Type& t, const void* v) {
    switch (t.kind) {
      case Kind::kBool:
        PutUint(out, *static_cast<const bool*>(v) ? 1 : 0);
        return absl::OkStatus();
      case Kind::kInt:
        PutInt(out, t.load_int(v));
        return absl::OkStatus();
      case Kind::kUint:
        PutUint(out, t.load_uint(v));
        return absl::OkStatus();
      case Kind::kString:
        PutText(out, *static_cast<const std::string*>(v));
        return absl::OkStatus();
      case Kind::kList: {
        size_t n = t.list_size(v);
        PutUint(out, n);
        for (size_t i = 0; i < n; ++i) {
          if (absl::Status s = PutValue(out, *t.elem, t.list_at(v, i)); !s.ok()) return s;
        }
        return absl::OkStatus();
      }
      case Kind::kStruct: {
        StructWriter w(out);
        for (size_t i = 0; i < t.fields.size(); ++i) {
          const Field& f = t.fields[i];
          const void* fv = f.get(v);
          // The decoder sees the gap in the next field's step. For the values 7, 0 and "x", fields
          // 0 and 2 are written, so the steps are 1, 2 and the closing 0.
          if (IsZero(*f.type, fv)) continue;
          w.Field(static_cast<int>(i));
          if (absl::Status s = PutValue(out, *f.type, fv); !s.ok()) return s;
        }
        w.End();
        return absl::OkStatus();
      }
      case Kind::kSelf: {
        absl::StatusOr<std::string> bytes = t.marshal(v);
        if (!bytes.ok()) return bytes.status();
        PutText(out, *bytes);
        return absl::OkStatus();
      }
    }
    return absl::InternalError("codec: unknown kind");
  }

  std::string out_;
  absl::flat_hash_set<const Type*> sent_;
};

}  // namespace

absl::StatusOr<std::string> EncodeValue(const Type& type, const void* value) {
  return Encoder().Run(type, value);
}

}  // namespace dulm::codec
