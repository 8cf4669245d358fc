// JSON string texts as the agent writes them, and the UTF-8 decoding they rest on.
//
// A JSON string is written in double quotes with these escapes, and nothing else escaped:
//   "  \  and backspace, form feed, line feed, carriage return, tab:  \"  \\  \b \f \n \r \t
//   other control characters (below U+0020):                         \u00XX (lower-case hex)
//   < > &                                                            \u003c \u003e \u0026
//   U+2028 U+2029                                                    \u2028 \u2029
//   each byte that is not part of valid UTF-8                        \ufffd
// so a text holding HTML or invalid UTF-8 still gives valid JSON that is safe inside a page.
//
// Thread-safe: no state.

#ifndef DULM_PLATFORM_JSONTEXT_JSONTEXT_H_
#define DULM_PLATFORM_JSONTEXT_JSONTEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace dulm::jsontext {

// The length (1 to 4) of the valid UTF-8 sequence that starts at s[i], storing its code point
// in *c; 0 when the byte at s[i] does not start one (a stray continuation byte, a truncated or
// overlong sequence, a surrogate, a value above U+10FFFF). REQUIRES: i < s.size().
size_t DecodeUtf8(std::string_view s, size_t i, char32_t* c);

// `s` with every byte that is not part of valid UTF-8 replaced by U+FFFD (EF BF BD).
std::string ToValidUtf8(std::string_view s);

// Appends `s` as a JSON string, quotes included, escaped as above.
void AppendString(std::string* out, std::string_view s);

// `s` as a JSON string.
std::string String(std::string_view s);

}  // namespace dulm::jsontext

#endif  // DULM_PLATFORM_JSONTEXT_JSONTEXT_H_
