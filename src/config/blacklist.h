// The blacklist as the OA server returns it, as the store keeps it and as the walker matches it.

#ifndef DULM_CONFIG_BLACKLIST_H_
#define DULM_CONFIG_BLACKLIST_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/textform/textform.h"

namespace dulm::config {

struct QdistRow {
  std::string Name;                 // name of the forbidden software; key of the findings
  std::string IllegalSoftwareName;  // file-name patterns separated by ","; see ForEachPattern
  std::string Concurrence;          // "true": all patterns must be found in one directory
};

struct Qdist {
  std::vector<QdistRow> Rows;
  uint64_t Results = 0;             // row count the server reports; kept, never used
};

struct BlackList {
  Qdist QueryDiskIllegalSoftware;
  bool Success = false;             // the agent uses a blacklist only when this is true
};

// Calls f(pattern) for each pattern of a row's IllegalSoftwareName, in order: the text split at
// every "," (nothing trimmed), the empty ones left out, since an empty pattern matches nothing.
// Each pattern is a view into `names`.
template <typename F>
void ForEachPattern(std::string_view names, F&& f) {
  for (size_t start = 0; start < names.size();) {
    const size_t comma = std::min(names.find(',', start), names.size());
    if (comma > start) f(names.substr(start, comma - start));
    start = comma + 1;
  }
}

inline void AppendTextForm(std::string* out, const QdistRow& r, textform::Verb v) {
  out->push_back('{');
  textform::AppendField(out, true, "Name", r.Name, v);
  textform::AppendField(out, false, "IllegalSoftwareName", r.IllegalSoftwareName, v);
  textform::AppendField(out, false, "Concurrence", r.Concurrence, v);
  out->push_back('}');
}

inline void AppendTextForm(std::string* out, const Qdist& q, textform::Verb v) {
  out->push_back('{');
  textform::AppendField(out, true, "Rows", q.Rows, v);
  textform::AppendField(out, false, "Results", q.Results, v);
  out->push_back('}');
}

inline void AppendTextForm(std::string* out, const BlackList& b, textform::Verb v) {
  out->push_back('{');
  textform::AppendField(out, true, "QueryDiskIllegalSoftware", b.QueryDiskIllegalSoftware, v);
  textform::AppendField(out, false, "Success", b.Success, v);
  out->push_back('}');
}

}  // namespace dulm::config

#endif  // DULM_CONFIG_BLACKLIST_H_
