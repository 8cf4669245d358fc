#include "app/lowercase.h"

#include <cstdint>

#include "utf8proc.h"

namespace dulm::app {
namespace {

// Decodes one well-formed UTF-8 sequence at s[i]; returns its length, or 0 when the byte at i
// does not start one (the caller then takes that one byte as U+FFFD).
size_t DecodeRune(std::string_view s, size_t i, int32_t* rune) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const size_t n = s.size() - i;
  const uint8_t b0 = b(i);
  const auto cont = [&](size_t k, uint8_t lo = 0x80, uint8_t hi = 0xBF) {
    return b(i + k) >= lo && b(i + k) <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (n < 2 || !cont(1)) return 0;
    *rune = ((b0 & 0x1F) << 6) | (b(i + 1) & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80;
    uint8_t hi = b0 == 0xED ? 0x9F : 0xBF;
    if (n < 3 || !cont(1, lo, hi) || !cont(2)) return 0;
    *rune = ((b0 & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80;
    uint8_t hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (n < 4 || !cont(1, lo, hi) || !cont(2) || !cont(3)) return 0;
    *rune = ((b0 & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
            (b(i + 3) & 0x3F);
    return 4;
  }
  return 0;
}

}  // namespace

void AppendLower(std::string_view s, std::string* out) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // ASCII run.
    size_t j = i;
    while (j < n && static_cast<uint8_t>(s[j]) < 0x80) ++j;
    if (j > i) {
      const size_t at = out->size();
      out->append(s.data() + i, j - i);
      for (size_t k = at; k < out->size(); ++k) {
        char c = (*out)[k];
        if (c >= 'A' && c <= 'Z') (*out)[k] = static_cast<char>(c + ('a' - 'A'));
      }
      i = j;
      if (i == n) break;
    }
    int32_t rune = 0xFFFD;
    size_t len = DecodeRune(s, i, &rune);
    if (len == 0) {
      rune = 0xFFFD;
      len = 1;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t w = utf8proc_encode_char(utf8proc_tolower(rune), buf);
    out->append(reinterpret_cast<const char*>(buf), static_cast<size_t>(w));
    i += len;
  }
}

}  // namespace dulm::app
