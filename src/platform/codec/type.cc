/*
 * Describes bool and std::string, each built once on first use and never freed, so pointers to the
 * descriptions stay valid.
 */
#include "platform/codec/type.h"

namespace dulm::codec::internal {

const Type& BoolType() {
  static const Type* type = [] {
    Type* t = new Type();
    t->kind = Kind::kBool;
    t->name = t->qualified = "bool";
    return t;
  }();
  return *type;
}

const Type& StringType() {
  static const Type* type = [] {
    Type* t = new Type();
    t->kind = Kind::kString;
    t->name = t->qualified = "string";
    return t;
  }();
  return *type;
}

}  // namespace dulm::codec::internal
