#include "oa/token.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "oa/json_reader.h"
#include "utils/file_read.h"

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

// Reads the claims object of a token for its last "exp" member: *exp gets the number's text
// when that member is a number, and stays empty otherwise. Every other member is skipped
// unconverted. False when the text is not one JSON object.
bool ReadExp(std::string_view json, std::string* exp) {
  internal::JsonReader r(json);
  absl::StatusOr<internal::JsonReader::Kind> kind = r.Peek();
  if (!kind.ok() || *kind != internal::JsonReader::Kind::kObject || !r.Enter().ok()) return false;
  std::string key;
  while (true) {
    absl::StatusOr<bool> more = r.NextMember(&key);
    if (!more.ok()) return false;
    if (!*more) break;
    kind = r.Peek();
    if (!kind.ok()) return false;
    if (key != "exp") {
      if (!r.Skip().ok()) return false;
      continue;
    }
    exp->clear();
    if (*kind != internal::JsonReader::Kind::kNumber) {
      if (!r.Skip().ok()) return false;
      continue;
    }
    absl::StatusOr<std::string_view> text = r.Number();
    if (!text.ok()) return false;
    exp->assign(*text);
  }
  return r.Finish().ok();
}

// True when a base64url part holds one JSON object.
bool IsObjectPart(std::string_view part, std::string* json) {
  std::optional<std::string> raw = DecodeBase64Url(part);
  if (!raw) return false;
  *json = *std::move(raw);
  internal::JsonReader r(*json);
  absl::StatusOr<internal::JsonReader::Kind> kind = r.Peek();
  return kind.ok() && *kind == internal::JsonReader::Kind::kObject && r.Skip().ok() &&
         r.Finish().ok();
}

// The whole seconds of a JSON number's text, the fraction cut off; beyond the range of int64
// (1e400, 99999999999999999999) the nearest end of it.
int64_t WholeSeconds(std::string_view text) {
  const bool negative = !text.empty() && text[0] == '-';
  if (text.find_first_of(".eE") == std::string_view::npos) {
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) return negative ? INT64_MIN : INT64_MAX;
    return value;
  }
  double d = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // Too large, or too close to zero: a negative exponent tells which.
    const size_t e = text.find_first_of("eE");
    if (text.substr(e + 1, 1) == "-") return 0;
    return negative ? INT64_MIN : INT64_MAX;
  }
  d = std::trunc(d);
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(d);
}

// The whole second that the token's "exp" names; nullopt for a token that TokenCheck refuses
// whatever the time.
std::optional<int64_t> Expiry(std::string_view token) {
  if (token.empty()) return std::nullopt;
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  std::string header;
  std::string claims;
  if (!IsObjectPart(parts[0], &header) || !IsObjectPart(parts[1], &claims)) return std::nullopt;
  std::string exp_text;
  if (!ReadExp(claims, &exp_text) || exp_text.empty()) return std::nullopt;
  const int64_t exp = WholeSeconds(exp_text);
  if (exp == 0) return std::nullopt;
  return exp;
}

}  // namespace

bool TokenCheck(std::string_view token, absl::Time now) {
  const std::optional<int64_t> exp = Expiry(token);
  // Valid through the whole second that exp names: compare whole seconds.
  return exp && absl::ToUnixSeconds(now) <= *exp;
}

std::string_view TokenStateName(TokenState state) {
  switch (state) {
    case TokenState::kValid: return "valid";
    case TokenState::kMissing: return "missing";
    case TokenState::kUnreadable: return "unreadable";
    case TokenState::kMalformed: return "malformed";
    case TokenState::kExpired: return "expired";
  }
  return "missing";
}

TokenFile ReadTokenFile(const std::string& path, absl::Time now) {
  TokenFile out;
  const std::string named = "token: file=" + path;
  absl::StatusOr<std::string> line = utils::ReadFirstLine(path);
  if (!line.ok()) {
    out.state = absl::IsNotFound(line.status()) ? TokenState::kMissing : TokenState::kUnreadable;
    out.warning = absl::IsNotFound(line.status())
                      ? named + " state=missing"
                      : named + " state=unreadable error=" + std::string(line.status().message());
    return out;
  }
  out.token = *std::move(line);
  const std::optional<int64_t> exp = Expiry(out.token);
  out.state = TokenState::kValid;
  if (exp) out.valid_until = absl::FromUnixSeconds(*exp);
  if (!exp) {
    out.state = TokenState::kMalformed;
    out.warning = named + " state=malformed";
  } else if (absl::ToUnixSeconds(now) > *exp) {
    out.state = TokenState::kExpired;
    // The last instant it was good for is the end of the second exp names.
    out.warning = named + " state=expired expired=" +
                  absl::FormatTime("%Y-%m-%dT%H:%M:%S%Ez", absl::FromUnixSeconds(*exp),
                                   absl::LocalTimeZone());
  }
  return out;
}

}  // namespace dulm::oa
