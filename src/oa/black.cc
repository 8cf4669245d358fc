#include "oa/black.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "config/config.h"
#include "oa/token.h"
#include "oa/transport.h"
#include "platform/jsontext/jsontext.h"

namespace dulm::oa {
namespace internal {
namespace {

using Json = nlohmann::ordered_json;  // members in the order the server wrote them

// True when `key` equals the ASCII field name `field` under Unicode simple case folding. Beyond
// ASCII only two characters fold to a Latin letter: U+017F (long s) to s and U+212A (Kelvin
// sign) to k.
bool FoldEqual(std::string_view key, std::string_view field) {
  size_t i = 0;
  for (char f : field) {
    const char lf = absl::ascii_tolower(static_cast<unsigned char>(f));
    if (i < key.size() && static_cast<unsigned char>(key[i]) < 0x80) {
      if (absl::ascii_tolower(static_cast<unsigned char>(key[i])) != lf) return false;
      ++i;
    } else if (lf == 's' && key.substr(i, 2) == "\xc5\xbf") {
      i += 2;
    } else if (lf == 'k' && key.substr(i, 3) == "\xe2\x84\xaa") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

std::string_view TypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "number";
  }
}

absl::Status TypeError(const Json& j, std::string_view field, std::string_view type) {
  std::string what(TypeName(j));
  if (j.is_number()) what += " " + j.dump();
  return absl::InvalidArgumentError("json: cannot unmarshal " + what + " into field " +
                                    std::string(field) + " of type " + std::string(type));
}

// Applies `decode(field_index, value, exact)` to every member of `obj` that names one of
// `fields`. A member whose name matches exactly always wins over one that matches only without
// regard to letter case; among equals, the later member wins.
template <size_t N, typename F>
absl::Status ForEachField(const Json& obj, const std::string_view (&fields)[N], F decode) {
  bool exact_seen[N] = {};
  for (const auto& [key, value] : obj.items()) {
    for (size_t f = 0; f < N; ++f) {
      const bool exact = key == fields[f];
      if (!exact && !FoldEqual(key, fields[f])) continue;
      if (value.is_null()) break;  // leaves the field as it is
      const bool apply = exact || !exact_seen[f];
      exact_seen[f] = exact_seen[f] || exact;
      if (absl::Status s = decode(f, value, apply); !s.ok()) return s;
      break;
    }
  }
  return absl::OkStatus();
}

absl::Status DecodeString(const Json& j, std::string_view field, bool apply, std::string* out) {
  if (!j.is_string()) return TypeError(j, field, "string");
  if (apply) *out = j.get<std::string>();
  return absl::OkStatus();
}

absl::Status DecodeRow(const Json& j, config::QdistRow* row) {
  if (!j.is_object()) return TypeError(j, "Qdist.Rows", "QdistRow");
  static constexpr std::string_view kFields[] = {"Name", "IllegalSoftwareName", "Concurrence"};
  return ForEachField(j, kFields, [&](size_t f, const Json& v, bool apply) {
    switch (f) {
      case 0: return DecodeString(v, "QdistRow.Name", apply, &row->Name);
      case 1: return DecodeString(v, "QdistRow.IllegalSoftwareName", apply,
                                  &row->IllegalSoftwareName);
      default: return DecodeString(v, "QdistRow.Concurrence", apply, &row->Concurrence);
    }
  });
}

absl::Status DecodeQdist(const Json& j, config::Qdist* q) {
  if (!j.is_object()) return TypeError(j, "BlackList.QueryDiskIllegalSoftware", "Qdist");
  static constexpr std::string_view kFields[] = {"Rows", "Results"};
  return ForEachField(j, kFields, [&](size_t f, const Json& v, bool apply) -> absl::Status {
    if (f == 0) {
      if (!v.is_array()) return TypeError(v, "Qdist.Rows", "[]QdistRow");
      std::vector<config::QdistRow> rows(v.size());
      for (size_t i = 0; i < v.size(); ++i) {
        // A null row is refused rather than read as a row without patterns.
        if (absl::Status s = DecodeRow(v[i], &rows[i]); !s.ok()) return s;
      }
      if (apply) q->Rows = std::move(rows);
      return absl::OkStatus();
    }
    // Only a plain non-negative integer that fits: no sign, fraction, exponent or quotes.
    if (!v.is_number_unsigned()) return TypeError(v, "Qdist.Results", "uint64");
    if (apply) q->Results = v.get<uint64_t>();
    return absl::OkStatus();
  });
}

}  // namespace

bool IsJsonContentType(std::string_view content_type) {
  std::string media(content_type.substr(0, content_type.find(';')));
  absl::StripAsciiWhitespace(&media);
  absl::AsciiStrToLower(&media);
  const size_t slash = media.find('/');
  if (slash == std::string::npos) return false;
  const std::string type = media.substr(0, slash);
  return (type == "application" || type == "text") &&
         media.find("json", slash + 1) != std::string::npos;
}

absl::StatusOr<config::BlackList> DecodeBlackList(std::string_view body) {
  Json doc;
  try {
    // Bytes that are not UTF-8 inside strings stand for U+FFFD rather than spoil the body.
    doc = Json::parse(jsontext::ToValidUtf8(body));
  } catch (const Json::exception& e) {
    // "[json.exception.parse_error.101] parse error at ..." without the bracketed prefix.
    std::string what = e.what();
    if (what.rfind("[json.exception.", 0) == 0) what.erase(0, what.find(']') + 1);
    absl::StripLeadingAsciiWhitespace(&what);
    return absl::InvalidArgumentError("json: " + what);
  }
  config::BlackList bl;
  if (doc.is_null()) return bl;
  if (!doc.is_object()) return TypeError(doc, "BlackList", "BlackList");
  static constexpr std::string_view kFields[] = {"QueryDiskIllegalSoftware", "Success"};
  absl::Status s = ForEachField(doc, kFields, [&](size_t f, const Json& v, bool apply) {
    if (f == 0) {
      config::Qdist q = bl.QueryDiskIllegalSoftware;  // a repeated member adds to the first
      absl::Status qs = DecodeQdist(v, &q);
      if (qs.ok() && apply) bl.QueryDiskIllegalSoftware = std::move(q);
      return qs;
    }
    if (!v.is_boolean()) return TypeError(v, "BlackList.Success", "bool");
    if (apply) bl.Success = v.get<bool>();
    return absl::OkStatus();
  });
  if (!s.ok()) return s;
  return bl;
}

}  // namespace internal

config::BlackList GetBlackList() {
  const std::string token = config::Get().Token.Get();  // one read for the whole call
  if (!TokenCheck(token, absl::Now())) return config::BlackList{};

  absl::StatusOr<internal::Response> resp =
      internal::Post(internal::kBlackListQuery, token, internal::PostOptions{});
  absl::StatusOr<config::BlackList> decoded = config::BlackList{};
  if (resp.ok() && resp->status >= 200 && resp->status <= 299 &&
      internal::IsJsonContentType(resp->content_type)) {
    decoded = internal::DecodeBlackList(resp->body);
  }
  if (!resp.ok() || !decoded.ok()) {
    config::Log().Errorf("GetBlackList: %+v", resp.ok() ? decoded.status() : resp.status());
    return config::BlackList{};
  }
  if (resp->status != 200) return config::BlackList{};
  return *std::move(decoded);
}

}  // namespace dulm::oa
