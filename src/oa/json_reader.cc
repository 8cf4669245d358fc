#include "oa/json_reader.h"

#include <string>

#include "platform/jsontext/jsontext.h"

namespace dulm::oa::internal {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xc0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xe0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out->push_back(static_cast<char>(0xf0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

constexpr char32_t kReplacement = 0xfffd;

}  // namespace

void JsonReader::SkipSpace() {
  while (pos_ < s_.size()) {
    const char c = s_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

absl::Status JsonReader::Error(std::string_view what) const {
  return absl::InvalidArgumentError("json: parse error at offset " + std::to_string(pos_) + ": " +
                                    std::string(what));
}

absl::Status JsonReader::Expect(char c) {
  SkipSpace();
  const std::string quoted = std::string("'") + c + "'";
  if (pos_ >= s_.size()) return Error("unexpected end of input, expected " + quoted);
  if (s_[pos_] != c) return Error("expected " + quoted);
  ++pos_;
  return absl::OkStatus();
}

absl::StatusOr<JsonReader::Kind> JsonReader::Peek() {
  SkipSpace();
  if (pos_ >= s_.size()) return Error("unexpected end of input");
  switch (s_[pos_]) {
    case 'n': return Kind::kNull;
    case 't':
    case 'f': return Kind::kBool;
    case '"': return Kind::kString;
    case '[': return Kind::kArray;
    case '{': return Kind::kObject;
    default:
      if (s_[pos_] == '-' || IsDigit(s_[pos_])) return Kind::kNumber;
      return Error("invalid character where a value should start");
  }
}

absl::Status JsonReader::Literal(std::string_view word) {
  SkipSpace();
  if (s_.substr(pos_, word.size()) != word) return Error("invalid literal");
  pos_ += word.size();
  return absl::OkStatus();
}

absl::Status JsonReader::Null() { return Literal("null"); }

absl::StatusOr<bool> JsonReader::Bool() {
  SkipSpace();
  const bool value = pos_ < s_.size() && s_[pos_] == 't';
  if (absl::Status s = Literal(value ? "true" : "false"); !s.ok()) return s;
  return value;
}

absl::StatusOr<std::string_view> JsonReader::Number() {
  SkipSpace();
  const size_t start = pos_;
  auto digits = [&] {
    const size_t from = pos_;
    while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    return pos_ - from;
  };
  if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
  if (pos_ < s_.size() && s_[pos_] == '0') {
    ++pos_;
  } else if (digits() == 0) {
    return Error("invalid number");
  }
  if (pos_ < s_.size() && s_[pos_] == '.') {
    ++pos_;
    if (digits() == 0) return Error("invalid number: no digit after '.'");
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (digits() == 0) return Error("invalid number: no digit in the exponent");
  }
  return s_.substr(start, pos_ - start);
}

absl::StatusOr<std::string> JsonReader::String() {
  std::string out;
  if (absl::Status s = ReadString(&out); !s.ok()) return s;
  return out;
}

absl::Status JsonReader::ReadString(std::string* out) {
  if (absl::Status s = Expect('"'); !s.ok()) return s;
  auto hex4 = [&](size_t at, char32_t* value) {
    if (at + 4 > s_.size()) return false;
    char32_t v = 0;
    for (size_t i = at; i < at + 4; ++i) {
      const int h = HexValue(s_[i]);
      if (h < 0) return false;
      v = v * 16 + static_cast<char32_t>(h);
    }
    *value = v;
    return true;
  };
  while (true) {
    if (pos_ >= s_.size()) return Error("unexpected end of input in a string");
    const char c = s_[pos_];
    if (c == '"') {
      ++pos_;
      return absl::OkStatus();
    }
    if (static_cast<unsigned char>(c) < 0x20) return Error("control character in a string");
    if (c != '\\') {
      if (static_cast<unsigned char>(c) < 0x80) {
        if (out != nullptr) out->push_back(c);
        ++pos_;
        continue;
      }
      char32_t cp;
      const size_t n = jsontext::DecodeUtf8(s_, pos_, &cp);
      if (out != nullptr) {
        if (n == 0) {
          AppendUtf8(kReplacement, out);
        } else {
          out->append(s_.substr(pos_, n));
        }
      }
      pos_ += n == 0 ? 1 : n;
      continue;
    }
    if (pos_ + 1 >= s_.size()) return Error("unexpected end of input in a string");
    const char e = s_[pos_ + 1];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default:
        ++pos_;
        return Error("invalid escape in a string");
    }
    if (plain != 0) {
      if (out != nullptr) out->push_back(plain);
      pos_ += 2;
      continue;
    }
    char32_t u;
    if (!hex4(pos_ + 2, &u)) {
      pos_ += 2;
      return Error("invalid \\u escape in a string");
    }
    pos_ += 6;
    if (u >= 0xd800 && u <= 0xdbff) {
      char32_t low;
      if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u' && hex4(pos_ + 2, &low) &&
          low >= 0xdc00 && low <= 0xdfff) {
        pos_ += 6;
        u = 0x10000 + ((u - 0xd800) << 10) + (low - 0xdc00);
      } else {
        u = kReplacement;  // a high surrogate alone
      }
    } else if (u >= 0xdc00 && u <= 0xdfff) {
      u = kReplacement;  // a low surrogate alone
    }
    if (out != nullptr) AppendUtf8(u, out);
  }
}

absl::Status JsonReader::Enter() {
  SkipSpace();
  if (pos_ >= s_.size() || (s_[pos_] != '[' && s_[pos_] != '{')) {
    return Error("expected '[' or '{'");
  }
  if (depth_ == kMaxDepth) return Error("arrays and objects nested deeper than 64 levels");
  ++depth_;
  object_[depth_] = s_[pos_] == '{';
  first_[depth_] = true;
  ++pos_;
  return absl::OkStatus();
}

absl::StatusOr<bool> JsonReader::Next(bool object, std::string* key) {
  if (depth_ == 0 || object_[depth_] != object) return Error("not inside an array or object");
  const char close = object ? '}' : ']';
  SkipSpace();
  if (pos_ >= s_.size()) return Error("unexpected end of input");
  if (s_[pos_] == close && first_[depth_]) {
    ++pos_;
    --depth_;
    return false;
  }
  if (!first_[depth_]) {
    if (s_[pos_] == close) {
      ++pos_;
      --depth_;
      return false;
    }
    if (s_[pos_] != ',') return Error(std::string("expected ',' or '") + close + "'");
    ++pos_;
  }
  first_[depth_] = false;
  if (object) {
    SkipSpace();
    if (pos_ >= s_.size() || s_[pos_] != '"') return Error("expected a member name");
    if (key != nullptr) key->clear();
    if (absl::Status s = ReadString(key); !s.ok()) return s;
    if (absl::Status s = Expect(':'); !s.ok()) return s;
  }
  return true;
}

absl::StatusOr<bool> JsonReader::NextItem() { return Next(false, nullptr); }

absl::StatusOr<bool> JsonReader::NextMember(std::string* key) { return Next(true, key); }

absl::Status JsonReader::Skip() {
  const int outer = depth_;
  do {
    // Inside a container being skipped: move to its next item, or out of it.
    if (depth_ > outer) {
      absl::StatusOr<bool> more = Next(object_[depth_], nullptr);
      if (!more.ok()) return more.status();
      if (!*more) continue;
    }
    absl::StatusOr<Kind> kind = Peek();
    if (!kind.ok()) return kind.status();
    absl::Status s;
    switch (*kind) {
      case Kind::kNull: s = Null(); break;
      case Kind::kBool: s = Bool().status(); break;
      case Kind::kNumber: s = Number().status(); break;
      case Kind::kString: s = ReadString(nullptr); break;
      case Kind::kArray:
      case Kind::kObject: s = Enter(); break;
    }
    if (!s.ok()) return s;
  } while (depth_ > outer);
  return absl::OkStatus();
}

absl::Status JsonReader::Finish() {
  SkipSpace();
  if (pos_ != s_.size()) return Error("invalid character after the top-level value");
  return absl::OkStatus();
}

}  // namespace dulm::oa::internal
