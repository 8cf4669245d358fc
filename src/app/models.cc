#include "app/models.h"

// Field names and order are those of the stored form; the qualified names are those list
// types are named after ("[]config.QdistRow").
namespace dulm::config {

const codec::Type& CodecType(const QdistRow*) {
  static const codec::Type* type = new codec::Type(codec::StructType<QdistRow>(
      "QdistRow", "config.QdistRow",
      {codec::FieldOf<&QdistRow::Name>("Name"),
       codec::FieldOf<&QdistRow::IllegalSoftwareName>("IllegalSoftwareName"),
       codec::FieldOf<&QdistRow::Concurrence>("Concurrence")}));
  return *type;
}

const codec::Type& CodecType(const Qdist*) {
  static const codec::Type* type = new codec::Type(codec::StructType<Qdist>(
      "Qdist", "config.Qdist",
      {codec::FieldOf<&Qdist::Rows>("Rows"), codec::FieldOf<&Qdist::Results>("Results")}));
  return *type;
}

const codec::Type& CodecType(const BlackList*) {
  static const codec::Type* type = new codec::Type(codec::StructType<BlackList>(
      "BlackList", "config.BlackList",
      {codec::FieldOf<&BlackList::QueryDiskIllegalSoftware>("QueryDiskIllegalSoftware"),
       codec::FieldOf<&BlackList::Success>("Success")}));
  return *type;
}

}  // namespace dulm::config

namespace dulm::app {

const codec::Type& CodecType(const Value*) {
  static const codec::Type* type = new codec::Type(codec::StructType<Value>(
      "Value", "app.Value",
      {codec::FieldOf<&Value::Son>("Son"), codec::FieldOf<&Value::DirTime>("DirTime")}));
  return *type;
}

}  // namespace dulm::app
