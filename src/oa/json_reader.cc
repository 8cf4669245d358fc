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

// Writes the UTF-8 form of `c` into buf; its length.
size_t EncodeUtf8(char32_t c, char* buf) {
  if (c < 0x80) {
    buf[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    buf[0] = static_cast<char>(0xc0 | (c >> 6));
    buf[1] = static_cast<char>(0x80 | (c & 0x3f));
    return 2;
  }
  if (c < 0x10000) {
    buf[0] = static_cast<char>(0xe0 | (c >> 12));
    buf[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    buf[2] = static_cast<char>(0x80 | (c & 0x3f));
    return 3;
  }
  buf[0] = static_cast<char>(0xf0 | (c >> 18));
  buf[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
  buf[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
  buf[3] = static_cast<char>(0x80 | (c & 0x3f));
  return 4;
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

absl::StatusOr<std::string> JsonReader::String(size_t most) {
  std::string out;
  if (absl::Status s = ReadString(&out, most); !s.ok()) return s;
  return out;
}

absl::Status JsonReader::ReadString(std::string* out, size_t most) {
  if (absl::Status s = Expect('"'); !s.ok()) return s;
  size_t length = 0;
  if (out == nullptr) return ScanString(nullptr, &length);
  // Measured first, so that the text is allocated once, and never beyond `most`.
  const size_t start = pos_;
  if (absl::Status s = ScanString(nullptr, &length); !s.ok()) return s;
  if (length > most) {
    return absl::ResourceExhaustedError("json: string at offset " + std::to_string(start - 1) +
                                        " longer than " + std::to_string(most) + " bytes");
  }
  pos_ = start;
  out->reserve(out->size() + length);
  return ScanString(out, &length);
}

absl::Status JsonReader::ScanString(std::string* out, size_t* length) {
  *length = 0;
  auto put = [&](std::string_view bytes) {
    *length += bytes.size();
    if (out != nullptr) out->append(bytes);
  };
  auto put_code_point = [&](char32_t c) {
    char buf[4];
    put(std::string_view(buf, EncodeUtf8(c, buf)));
  };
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
      // A run of plain ASCII at once.
      size_t end = pos_;
      while (end < s_.size() && static_cast<unsigned char>(s_[end]) >= 0x20 &&
             static_cast<unsigned char>(s_[end]) < 0x80 && s_[end] != '"' && s_[end] != '\\') {
        ++end;
      }
      if (end > pos_) {
        put(s_.substr(pos_, end - pos_));
        pos_ = end;
        continue;
      }
      char32_t cp;
      const size_t n = jsontext::DecodeUtf8(s_, pos_, &cp);
      if (n == 0) {
        put_code_point(kReplacement);
      } else {
        put(s_.substr(pos_, n));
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
      put(std::string_view(&plain, 1));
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
      if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u' &&
          hex4(pos_ + 2, &low) && low >= 0xdc00 && low <= 0xdfff) {
        pos_ += 6;
        u = 0x10000 + ((u - 0xd800) << 10) + (low - 0xdc00);
      } else {
        u = kReplacement;  // a high surrogate alone
      }
    } else if (u >= 0xdc00 && u <= 0xdfff) {
      u = kReplacement;  // a low surrogate alone
    }
    put_code_point(u);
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
