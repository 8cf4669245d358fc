#include "oa/token.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "platform/jsontext/jsontext.h"

namespace dulm::oa {
namespace {

// base64url without padding (RFC 4648 section 5); nullopt for any other character, for "="
// and for a length that no whole number of bytes gives.
std::optional<std::string> DecodeBase64Url(std::string_view s) {
  if (s.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : s) {
    int v;
    if (ch >= 'A' && ch <= 'Z') {
      v = ch - 'A';
    } else if (ch >= 'a' && ch <= 'z') {
      v = ch - 'a' + 26;
    } else if (ch >= '0' && ch <= '9') {
      v = ch - '0' + 52;
    } else if (ch == '-') {
      v = 62;
    } else if (ch == '_') {
      v = 63;
    } else {
      return std::nullopt;
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// The JSON object that a base64url part holds, or a discarded value.
nlohmann::json DecodeObjectPart(std::string_view part) {
  std::optional<std::string> raw = DecodeBase64Url(part);
  if (!raw) return nlohmann::json::value_t::discarded;
  // Bytes that are not UTF-8 do not make the part unreadable: they stand for U+FFFD.
  nlohmann::json j = nlohmann::json::parse(jsontext::ToValidUtf8(*raw), nullptr,
                                           /*allow_exceptions=*/false);
  if (!j.is_object()) return nlohmann::json::value_t::discarded;
  return j;
}

}  // namespace

bool TokenCheck(std::string_view token, absl::Time now) {
  if (token.empty()) return false;
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return false;
  if (DecodeObjectPart(parts[0]).is_discarded()) return false;
  const nlohmann::json claims = DecodeObjectPart(parts[1]);
  if (claims.is_discarded()) return false;

  const auto it = claims.find("exp");
  if (it == claims.end() || !it->is_number()) return false;
  // Whole seconds, the fraction cut off. An integer that int64 cannot hold arrives as a float.
  int64_t exp;
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    exp = it->get<int64_t>();
  } else if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    exp = u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  } else {
    const double d = std::trunc(it->get<double>());
    if (d >= 9.2e18) {
      exp = INT64_MAX;
    } else if (d <= -9.2e18) {
      exp = INT64_MIN;
    } else {
      exp = static_cast<int64_t>(d);
    }
  }
  if (exp == 0) return false;
  // Valid through the whole second that exp names: compare whole seconds.
  return absl::ToUnixSeconds(now) <= exp;
}

bool TokenCheck() { return TokenCheck(config::Get().Token.Get(), absl::Now()); }

}  // namespace dulm::oa
