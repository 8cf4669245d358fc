// Lower-casing of names and paths as the walker compares them.

#ifndef DULM_APP_LOWERCASE_H_
#define DULM_APP_LOWERCASE_H_

#include <string>
#include <string_view>

namespace dulm::app {

// Appends `s` lower-cased to *out: every character is mapped by the simple lower-case mapping
// of the Unicode tables, and every byte that does not belong to a well-formed UTF-8 sequence
// becomes U+FFFD (one per byte). Lower-casing composes at ASCII characters:
// Lower(a + "/" + b) == Lower(a) + "/" + Lower(b).
void AppendLower(std::string_view s, std::string* out);

// The last byte of Lower(s), found from the last character of `s` alone. REQUIRES: s is not
// empty.
unsigned char LastLowerByte(std::string_view s);

inline std::string Lower(std::string_view s) {
  std::string out;
  AppendLower(s, &out);
  return out;
}

}  // namespace dulm::app

#endif  // DULM_APP_LOWERCASE_H_
