#include "app/lowercase.h"

#include <cstdint>
#include <cstring>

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

// Lower-cases the ASCII bytes at the start of s into out (room for s.size() bytes), eight at
// a time while eight are ASCII; returns how many it wrote (it stops at the first non-ASCII
// byte).
size_t LowerAsciiRun(std::string_view s, char* out) {
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  size_t i = 0;
  const size_t n = s.size();
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    if (x & kHigh) break;
    // Every byte is below 0x80, so these sums carry into no neighbour: a byte's high bit is
    // set when it is at least 'A', and when it is above 'Z'.
    const uint64_t ge_a = x + kOnes * (0x80 - 'A');
    const uint64_t gt_z = x + kOnes * (0x7F - 'Z');
    const uint64_t upper = ge_a & ~gt_z & kHigh;
    x |= upper >> 2;  // 0x80 >> 2 is the case bit 0x20
    std::memcpy(out + i, &x, 8);
  }
  for (; i < n; ++i) {
    const char c = s[i];
    if (static_cast<uint8_t>(c) >= 0x80) break;
    out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
  }
  return i;
}

}  // namespace

void AppendLower(std::string_view s, std::string* out) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // ASCII run: one byte each, written in place.
    const size_t at = out->size();
    out->resize(at + (n - i));
    const size_t run = LowerAsciiRun(s.substr(i), out->data() + at);
    out->resize(at + run);
    i += run;
    if (i == n) break;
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

unsigned char LastLowerByte(std::string_view s) {
  const size_t n = s.size();
  const uint8_t last = static_cast<uint8_t>(s[n - 1]);
  if (last < 0x80) return last >= 'A' && last <= 'Z' ? last + ('a' - 'A') : last;
  // A byte that is not a continuation byte (0x80..0xBF) always begins a character, so the
  // last character begins at the nearest such byte, when a well-formed sequence from there
  // ends the string; otherwise the last byte is a character of its own (U+FFFD).
  int32_t rune = 0xFFFD;
  for (size_t back = 1; back <= 4 && back <= n; ++back) {
    const uint8_t b = static_cast<uint8_t>(s[n - back]);
    if (b >= 0x80 && b <= 0xBF) continue;
    int32_t r;
    if (DecodeRune(s, n - back, &r) == back) rune = r;
    break;
  }
  utf8proc_uint8_t buf[4];
  const utf8proc_ssize_t w = utf8proc_encode_char(utf8proc_tolower(rune), buf);
  return buf[w - 1];
}

}  // namespace dulm::app
