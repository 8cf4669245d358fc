// The stored outcome record and one finding of a check.

#ifndef DULM_APP_MODELS_H_
#define DULM_APP_MODELS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "config/blacklist.h"
#include "platform/codec/type.h"
#include "platform/textform/textform.h"

namespace dulm::app {

// The record under the store keys "warning" and "error".
//   "warning": Son holds one JSON text of a WarnInfo per blacklist entry found (empty when the
//              check found nothing); DirTime is the moment of the report, Unix seconds.
//   "error":   Son holds exactly one string, "上传失败:" + the upload's error text, or the empty
//              string after a successful upload; DirTime is always 52.
struct Value {
  std::vector<std::string> Son;
  int64_t DirTime = 0;

  friend bool operator==(const Value&, const Value&) = default;
};

// One finding: the Name of the blacklist row and the paths found for it, without duplicates,
// in the order found. Never stored on its own; it travels as JSON text.
struct WarnInfo {
  std::string Name;
  std::vector<std::string> Path;

  friend bool operator==(const WarnInfo&, const WarnInfo&) = default;
};

// %v: {[a b] 52}; %+v: {Son:[a b] DirTime:52}.
inline void AppendTextForm(std::string* out, const Value& v, textform::Verb verb) {
  out->push_back('{');
  textform::AppendField(out, true, "Son", v.Son, verb);
  textform::AppendField(out, false, "DirTime", v.DirTime, verb);
  out->push_back('}');
}

inline void AppendTextForm(std::string* out, const WarnInfo& w, textform::Verb verb) {
  out->push_back('{');
  textform::AppendField(out, true, "Name", w.Name, verb);
  textform::AppendField(out, false, "Path", w.Path, verb);
  out->push_back('}');
}

// The stored form's description of Value, for the codec (found by argument-dependent lookup).
const codec::Type& CodecType(const Value*);

}  // namespace dulm::app

// The stored form's descriptions of the blacklist records. They live here, beside Value's,
// because the store is what gives them a binary form; the time value's is in buffer.cc.
namespace dulm::config {

const codec::Type& CodecType(const QdistRow*);
const codec::Type& CodecType(const Qdist*);
const codec::Type& CodecType(const BlackList*);

}  // namespace dulm::config

#endif  // DULM_APP_MODELS_H_
