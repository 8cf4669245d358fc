/*
 * Turns values into text for messages and log lines. FormatArgs walks the format once, copying
 * plain bytes and handing each verb to the next Arg, which comes back through the append functions
 * here. With a width, the value goes to a scratch string first so that AppendPadded can count its
 * characters. Quoting decodes UTF-8 one character at a time and escapes what IsPrint rejects. No
 * state is kept between calls, and a malformed format leaves a marker in the output instead of
 * raising an error.
 */
#include "platform/textform/textform.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "utf8proc.h"

namespace dulm::textform {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i]. Returns its length, or 0 when the bytes there are not
// valid UTF-8 (the caller then treats the one byte on its own).
size_t DecodeRune(std::string_view s, size_t i, char32_t* rune) {
  utf8proc_int32_t c;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                        static_cast<utf8proc_ssize_t>(s.size() - i), &c);
  // In this case *rune is left unset, so the caller must test the length first.
  if (n <= 0) return 0;
  *rune = static_cast<char32_t>(c);
  return static_cast<size_t>(n);
}

void AppendHexByte(std::string* out, unsigned char b) {
  out->append("\\x");
  out->push_back(kHex[b >> 4]);
  out->push_back(kHex[b & 0xf]);
}

// \uXXXX for a character of the Basic Multilingual Plane, \UXXXXXXXX beyond it.
void AppendUnicodeEscape(std::string* out, char32_t r) {
  // The longest form is \U, eight digits and the terminator: 11 bytes.
  char buf[12];
  if (r < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
  }
  out->append(buf);
}

// Number of UTF-8 characters of s, an invalid byte counting as one.
size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (unsigned char c : s) {
    // Continuation bytes look like 10xxxxxx, so skipping them counts the lead bytes: the two bytes
    // c3 a9 of "é" count once.
    if ((c & 0xc0) != 0x80) ++count;
  }
  return count;
}

// Pads `piece` to `width` characters: spaces on the left, zeros after any sign with `zero`,
// spaces on the right with `minus`.
void AppendPadded(std::string* out, std::string_view piece, int width, bool zero, bool minus) {
  size_t have = RuneCount(piece);
  // The comparison guards the unsigned subtraction, which would wrap for a piece longer than the
  // width.
  size_t pad = width > 0 && static_cast<size_t>(width) > have ? width - have : 0;
  if (pad == 0) {
    out->append(piece);
  } else if (minus) {
    // Tested before the zero flag, so with both flags the padding is spaces on the right.
    out->append(piece);
    out->append(pad, ' ');
  } else if (zero) {
    // The sign goes ahead of the zeros: -42 at width 5 becomes "-0042", not "00-42".
    if (!piece.empty() && (piece[0] == '-' || piece[0] == '+')) {
      out->push_back(piece[0]);
      piece.remove_prefix(1);
    }
    out->append(pad, '0');
    out->append(piece);
  } else {
    out->append(pad, ' ');
    out->append(piece);
  }
}

}  // namespace

bool IsPrint(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7f;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    // Separators, controls, format characters, surrogates, private use and unassigned code points
    // end up here. U+00A0 is a space separator, so Quote escapes it.
    default:
      return false;
  }
}

void AppendQuoted(std::string* out, std::string_view s) {
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      // A continue in here goes on with the while loop, while the default's break falls through to
      // the control-character test below.
      switch (b) {
        case '"': out->append("\\\""); continue;
        case '\\': out->append("\\\\"); continue;
        case '\a': out->append("\\a"); continue;
        case '\b': out->append("\\b"); continue;
        case '\f': out->append("\\f"); continue;
        case '\n': out->append("\\n"); continue;
        case '\r': out->append("\\r"); continue;
        case '\t': out->append("\\t"); continue;
        case '\v': out->append("\\v"); continue;
        default: break;
      }
      if (b < 0x20 || b == 0x7f) {
        AppendUnicodeEscape(out, b);
      } else {
        out->push_back(static_cast<char>(b));
      }
      continue;
    }
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    if (n == 0) {
      // Consumes a single byte, so decoding resumes right after it: the bytes ff 41 give \xffA.
      AppendHexByte(out, b);
      ++i;
      continue;
    }
    if (IsPrint(r)) {
      out->append(s.substr(i, n));
    } else {
      AppendUnicodeEscape(out, r);
    }
    i += n;
  }
  out->push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(&out, s);
  return out;
}

namespace internal {

void AppendText(std::string* out, std::string_view s, Verb verb) {
  if (verb.conv == 'q') {
    AppendQuoted(out, s);
  } else {
    out->append(s);
  }
}

void AppendSigned(std::string* out, int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars has room. It writes
  // no terminator, hence the append by range.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}

void AppendUnsigned(std::string* out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}

void AppendDouble(std::string* out, double v) {
  if (std::isnan(v)) {
    out->append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out->append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  // The shortest digits that read back as v; the exponent chooses the notation: scientific
  // below 1e-4 and from 1e+06 on ("1e+06", "1.5e-05"), plain otherwise ("100000", "0.0001").
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(sci.ptr - buf));
  size_t e = text.find('e');
  int exp = 0;
  // from_chars takes a minus sign but no plus, so the plus is skipped: "1e+06" is read from "06"
  // as 6, and "1.5e-05" from "-05" as -5.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exp);
  if (exp < -4 || exp >= 6) {
    out->append(text);
    return;
  }
  // Reached only for exponents from -4 to 5, which keeps the plain form short enough for buf. This
  // overwrites the bytes text refers to, so text must not be used afterwards.
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out->append(buf, fixed.ptr);
}

void AppendStatus(std::string* out, const absl::Status& s, Verb verb) {
  // Comes before the verb is looked at, so an OK status reads <nil> without quotes even for %q.
  if (s.ok()) {
    out->append("<nil>");
    return;
  }
  AppendText(out, std::string_view(s.message().data(), s.message().size()), verb);
}

}  // namespace internal

std::string FormatArgs(std::string_view format, std::initializer_list<Arg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  const Arg* next = args.begin();
  size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      out.push_back(c);
      ++i;
      continue;
    }
    ++i;
    Verb verb;
    bool zero = false, minus = false;
    int width = 0;
    // Flags may come in any order and repeat; # and space are accepted without effect. Leading
    // zeros are used up here as a flag, so "%05d" sets zero and leaves 5 for the width.
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '+') {
        verb.plus = true;
      } else if (f == '-') {
        minus = true;
      } else if (f == '0') {
        zero = true;
      } else if (f != '#' && f != ' ') {
        break;
      }
    }
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      // Capping at each digit also keeps the product within int: at most 1048576 * 10 + 9.
      width = std::min(width * 10 + (format[i] - '0'), 1 << 20);
      ++i;
    }
    // The format ended inside a placeholder: "50%" gives "50%!(NOVERB)". Values not yet used are
    // still reported after the loop.
    if (i >= format.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    verb.conv = format[i++];
    // Handled before the check for a missing value, since a percent sign uses up none.
    if (verb.conv == '%') {
      out.push_back('%');
      continue;
    }
    if (next == args.end()) {
      out.append("%!");
      out.push_back(verb.conv);
      out.append("(MISSING)");
      continue;
    }
    // Without a width the value can go straight to the output, sparing the scratch string.
    if (width == 0) {
      (next++)->AppendTo(&out, verb);
    } else {
      std::string piece;
      (next++)->AppendTo(&piece, verb);
      AppendPadded(&out, piece, width, zero, minus);
    }
  }
  if (next != args.end()) {
    out.append("%!(EXTRA ");
    for (bool first = true; next != args.end(); ++next, first = false) {
      if (!first) out.append(", ");
      // Leftovers take the default verb, whatever the format used: "%d" with 1, 2 and 3 gives
      // "1%!(EXTRA 2, 3)".
      next->AppendTo(&out, Verb{});
    }
    out.push_back(')');
  }
  return out;
}

std::string PrintArgs(std::initializer_list<Arg> args) {
  std::string out;
  const Arg* prev = nullptr;
  for (const Arg& a : args) {
    // A text on either side suppresses the space: 1, 2, "a", 3 gives "1 2a3".
    if (prev != nullptr && !prev->is_text() && !a.is_text()) out.push_back(' ');
    a.AppendTo(&out, Verb{});
    prev = &a;
  }
  return out;
}

}  // namespace dulm::textform
