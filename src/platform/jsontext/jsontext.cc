/*
 * Writes byte strings as quoted JSON text and repairs malformed UTF-8. DecodeUtf8 judges one
 * character and returns its length in bytes, or 0 if it is malformed; ToValidUtf8 and AppendString
 * advance by that length, or by one byte on 0, so each rejected byte yields its own replacement
 * character.
 */
#include "platform/jsontext/jsontext.h"

namespace dulm::jsontext {

// The caller must pass i below s.size(), as the first byte is read unchecked. *c is written only
// on success.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t* c) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    *c = b0;
    return 1;
  }
  size_t len;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, cp = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, cp = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;  // continuation byte, C0/C1 (always overlong) or F5..FF
  }
  // Has to precede the loop, which would otherwise read past the end of a truncated sequence.
  if (s.size() - i < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: e2 82 ac goes from 0x2 to 0x82 to 0x20ac.
    cp = (cp << 6) | (b & 0x3f);
  }
  // Rejects overlong forms (e0 80 80 decodes to 0, below 0x800), values past the Unicode range (f4
  // 90 80 80 gives 0x110000) and surrogates.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  *c = cp;
  return len;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    const size_t n = DecodeUtf8(s, i, &c);
    if (n == 0) {
      out.append("\xef\xbf\xbd");
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

void AppendString(std::string* out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t plain = 0;  // start of the run of bytes not yet copied
  const auto flush = [&](size_t end) { out->append(s.substr(plain, end - plain)); };
  for (size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
      ++i;
      continue;
    }
    if (b < 0x80) {
      flush(i);
      switch (b) {
        case '"': out->append("\\\""); break;
        case '\\': out->append("\\\\"); break;
        case '\b': out->append("\\b"); break;
        case '\f': out->append("\\f"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        default:  // other control characters, < > &
          out->append("\\u00");
          out->push_back(kHex[b >> 4]);
          out->push_back(kHex[b & 0xf]);
      }
      plain = ++i;
      continue;
    }
    char32_t c;
    const size_t n = DecodeUtf8(s, i, &c);
    if (n == 0) {
      flush(i);
      out->append("\\ufffd");
      plain = ++i;
    } else if (c == 0x2028 || c == 0x2029) {
      flush(i);
      out->append(c == 0x2028 ? "\\u2028" : "\\u2029");
      plain = i += n;
    } else {
      // Other valid characters stay in the pending run and are copied unescaped by a later flush.
      i += n;
    }
  }
  // Copies the run after the last escape, or the entire input if nothing was escaped.
  flush(s.size());
  out->push_back('"');
}

std::string String(std::string_view s) {
  std::string out;
  AppendString(&out, s);
  return out;
}

}  // namespace dulm::jsontext
