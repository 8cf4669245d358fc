/*
 * Turns the text of one GraphQL operation into an Operation tree by recursive descent, in one pass
 * and without a separate token list. ParseOperation empties the result and starts a Parser, whose
 * functions share a read position, a nesting depth and the caller's error string. Control runs
 * from the document to its selection set and fields, and from there into argument values and
 * nested selection sets, with spaces and comments skipped between tokens. The first failure writes
 * a reason with its byte offset, and false then travels up through the callers without further
 * reading.
 */
#include "graphql.h"

#include <cstdint>
#include <utility>

#include "platform/jsontext/jsontext.h"

namespace dulm::oadev {
namespace {

// Plain ASCII ranges keep the result independent of the locale. They also exclude '\0', which
// Peek() gives at the end of the text, so the loop in Name() stops there.
bool IsNameStart(char c) {
  return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Checks no surrogates itself: String() joins or refuses them before it calls this. U+00E9 takes
// the second branch: 0xc0 | 3 and 0x80 | 0x29 give the bytes c3 a9.
void AppendUtf8(std::string* out, char32_t c) {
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

// Holds a view of the text and a bare pointer for the error, so both must outlive the parser.
class Parser {
 public:
  Parser(std::string_view text, std::string* error) : s_(text), error_(error) {}

  bool Document(Operation* op) {
    Skip();
    if (Peek() == '{') {
      op->type = "query";
    } else {
      std::string word;
      if (!Name(&word)) return false;
      if (word != "query" && word != "mutation") return Fail("unsupported operation " + word);
      op->type = word;
      Skip();
      // The name is optional, so it is read only when one starts here; calling Name() on '{' would
      // fail.
      if (IsNameStart(Peek()) && !Name(&op->name)) return false;
      Skip();
      if (Peek() != '{') return Fail("variables and directives are not supported");
    }
    if (!SelectionSet(&op->fields)) return false;
    Skip();
    // One operation per text: "{a}{b}" fails here at byte 3.
    if (pos_ != s_.size()) return Fail("text after the operation");
    return true;
  }

 private:
  // Lists, objects and selection sets nest at most this deep, so that the recursion of the
  // reader (and of the values it builds) stays bounded whatever the request holds.
  static constexpr int kMaxDepth = 64;

  // Counts one level of nesting for as long as it lives.
  class Nesting {
   public:
    // The destructor takes the level back on every return path, the early failures included.
    explicit Nesting(Parser* p) : p_(p) { ++p_->depth_; }
    ~Nesting() { --p_->depth_; }

   private:
    Parser* p_;
  };

  // '\0' stands for the end of the text, but a NUL byte in the text looks the same. Loops that
  // wait for a closing character therefore also compare pos_ with the size.
  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }

  // Returns false so that callers can write "return Fail(...)". The offset is wherever pos_
  // stands, so move pos_ before the call if another place should be reported.
  bool Fail(std::string why) {
    *error_ = why + " at byte " + std::to_string(pos_);
    return false;
  }

  // White space, line ends, commas, the byte order mark and comments.
  void Skip() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',') {
        ++pos_;
      } else if (s_.substr(pos_, 3) == "\xef\xbb\xbf") {
        pos_ += 3;
      } else if (c == '#') {
        while (pos_ < s_.size() && s_[pos_] != '\n' && s_[pos_] != '\r') ++pos_;
      } else {
        break;
      }
    }
  }

  bool Expect(char c) {
    Skip();
    if (Peek() != c) return Fail(std::string("expected '") + c + "'");
    ++pos_;
    return true;
  }

  bool Name(std::string* out) {
    Skip();
    if (!IsNameStart(Peek())) return Fail("expected a name");
    const size_t start = pos_;
    while (IsNameChar(Peek())) ++pos_;
    *out = std::string(s_.substr(start, pos_ - start));
    return true;
  }

  bool SelectionSet(std::vector<Field>* fields) {
    if (!Expect('{')) return false;
    const Nesting nesting(this);
    // Selection sets and values share the count, and a scalar takes a level too. The outermost set
    // is level 1 and its fields' arguments are level 2; level 64 passes and 65 fails.
    if (depth_ > kMaxDepth) return Fail("nested deeper than 64 levels");
    // The body runs before the test, so "{}" fails with "expected a name". When the text ends
    // early the loop stops and Expect() reports the missing brace.
    do {
      Field f;
      if (!FieldDef(&f)) return false;
      fields->push_back(std::move(f));
      Skip();
    } while (Peek() != '}' && pos_ < s_.size());
    return Expect('}');
  }

  bool FieldDef(Field* f) {
    Skip();
    if (Peek() == '.') return Fail("fragments are not supported");
    if (!Name(&f->name)) return false;
    Skip();
    if (Peek() == ':') {
      ++pos_;
      // Whether the first name was an alias shows only at the colon. For "a: b" the name "a" moves
      // to alias, and "b" is then read into name.
      f->alias = std::move(f->name);
      if (!Name(&f->name)) return false;
      Skip();
    }
    if (Peek() == '(') {
      ++pos_;
      do {
        std::string arg;
        Value v;
        if (!Name(&arg) || !Expect(':') || !ParseValue(&v)) return false;
        // emplace() keeps the first value and reports the clash, which makes a repeated argument
        // an error.
        if (!f->arguments.emplace(arg, std::move(v)).second) {
          return Fail("argument " + arg + " given twice");
        }
        Skip();
      } while (Peek() != ')' && pos_ < s_.size());
      if (!Expect(')')) return false;
      Skip();
    }
    if (Peek() == '@') return Fail("directives are not supported");
    if (Peek() == '{') return SelectionSet(&f->selection);
    return true;
  }

  bool ParseValue(Value* v) {
    Skip();
    const Nesting nesting(this);
    if (depth_ > kMaxDepth) return Fail("nested deeper than 64 levels");
    const char c = Peek();
    if (c == '"') {
      v->kind = Value::kString;
      return String(&v->text);
    }
    if (c == '$') return Fail("variables are not supported");
    if (c == '-' || IsDigit(c)) return Number(v);
    if (c == '[') {
      ++pos_;
      v->kind = Value::kList;
      for (Skip(); Peek() != ']'; Skip()) {
        // Without this test, text that ends inside a list would be reported as a missing name
        // instead.
        if (pos_ >= s_.size()) return Fail("unterminated list");
        Value item;
        if (!ParseValue(&item)) return false;
        v->items.push_back(std::move(item));
      }
      ++pos_;
      return true;
    }
    if (c == '{') {
      ++pos_;
      v->kind = Value::kObject;
      for (Skip(); Peek() != '}'; Skip()) {
        if (pos_ >= s_.size()) return Fail("unterminated object");
        std::string key;
        Value item;
        if (!Name(&key) || !Expect(':') || !ParseValue(&item)) return false;
        // Members stay in written order, and a repeated key is kept, unlike a repeated argument.
        v->members.emplace_back(std::move(key), std::move(item));
      }
      ++pos_;
      return true;
    }
    if (!Name(&v->text)) return false;
    // The match is exact and case-sensitive: true is a kBool, while True is a kEnum.
    v->kind = v->text == "true" || v->text == "false" ? Value::kBool
              : v->text == "null"                     ? Value::kNull
                                                      : Value::kEnum;
    return true;
  }

  // IntValue or FloatValue: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool Number(Value* v) {
    const size_t start = pos_;
    v->kind = Value::kInt;
    if (Peek() == '-') ++pos_;
    if (Peek() == '0') {
      ++pos_;
    } else if (IsDigit(Peek())) {
      while (IsDigit(Peek())) ++pos_;
    } else {
      return Fail("bad number");
    }
    if (Peek() == '.') {
      ++pos_;
      v->kind = Value::kFloat;
      if (!IsDigit(Peek())) return Fail("bad number");
      while (IsDigit(Peek())) ++pos_;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++pos_;
      v->kind = Value::kFloat;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      if (!IsDigit(Peek())) return Fail("bad number");
      while (IsDigit(Peek())) ++pos_;
    }
    if (IsNameStart(Peek()) || Peek() == '.') return Fail("bad number");
    // The literal is kept as written and never converted, so a number of any size is read without
    // overflow.
    v->text = std::string(s_.substr(start, pos_ - start));
    return true;
  }

  bool Hex4(uint32_t* out) {
    // pos_ is never past the end here, so the unsigned subtraction can't wrap.
    if (s_.size() - pos_ < 4) return Fail("bad \\u escape");
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_ + i];
      v <<= 4;
      if (IsDigit(c)) {
        v |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v |= c - 'A' + 10;
      } else {
        return Fail("bad \\u escape");
      }
    }
    pos_ += 4;
    *out = v;
    return true;
  }

  bool String(std::string* out) {
    // Tested before the opening quote is passed, since """ would otherwise read as an empty string
    // followed by a stray quote.
    if (s_.substr(pos_, 3) == "\"\"\"") return Fail("block strings are not supported");
    ++pos_;  // the opening quote
    while (true) {
      if (pos_ >= s_.size()) return Fail("unterminated string");
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\n' || c == '\r') return Fail("line end in a string");
      if (c == '\\') {
        ++pos_;
        const char e = Peek();
        ++pos_;
        switch (e) {
          case '"': out->push_back('"'); break;
          case '\\': out->push_back('\\'); break;
          case '/': out->push_back('/'); break;
          case 'b': out->push_back('\b'); break;
          case 'f': out->push_back('\f'); break;
          case 'n': out->push_back('\n'); break;
          case 'r': out->push_back('\r'); break;
          case 't': out->push_back('\t'); break;
          case 'u': {
            uint32_t u;
            if (!Hex4(&u)) return false;
            if (u >= 0xd800 && u <= 0xdbff) {
              uint32_t low;
              if (s_.substr(pos_, 2) != "\\u") return Fail("lone surrogate");
              pos_ += 2;
              if (!Hex4(&low)) return false;
              if (low < 0xdc00 || low > 0xdfff) return Fail("lone surrogate");
              u = 0x10000 + ((u - 0xd800) << 10) + (low - 0xdc00);
            } else if (u >= 0xdc00 && u <= 0xdfff) {
              return Fail("lone surrogate");
            }
            AppendUtf8(out, u);
            break;
          }
          default:
            // Steps back so that the error names the byte after the backslash. If the text ends at
            // the backslash, this also brings pos_ back to the end.
            --pos_;
            return Fail("bad escape");
        }
        continue;
      }
      // The cast matters where char is signed: bytes from 0x80 up would be negative and pass for
      // control characters.
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
        return Fail("control character in a string");
      }
      char32_t cp;
      // Only the length is used: the original bytes are copied whole, and the decoded cp is
      // dropped.
      const size_t n = jsontext::DecodeUtf8(s_, pos_, &cp);
      if (n == 0) return Fail("invalid UTF-8 in a string");
      out->append(s_.substr(pos_, n));
      pos_ += n;
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::string* error_;
  int depth_ = 0;
};

}  // namespace

bool ParseOperation(std::string_view text, Operation* op, std::string* error) {
  *op = Operation{};
  // After a failure *op may hold the fields read so far, so use it only when this returns true.
  return Parser(text, error).Document(op);
}

}  // namespace dulm::oadev
