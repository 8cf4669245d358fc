#include "app/lowercase.h"

#include "gtest/gtest.h"

namespace dulm::app {
namespace {

TEST(LowerTest, UnicodeTablesAndInvalidBytes) {
  const struct {
    const char* in;
    const char* want;
  } kCases[] = {
      {"QQ.EXE", "qq.exe"},
      {"ÄPP.EXE", "äpp.exe"},
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ"},            // simple mapping: no final-sigma rule
      {"İ", "i"},                          // U+0130 maps to plain i
      {"Straße", "straße"},                // ß has no single-character upper/lower change
      {"微信.EXE", "微信.exe"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},  // an invalid byte becomes U+FFFD
      {"\xe4\xb8", "\xef\xbf\xbd\xef\xbf\xbd"},  // a cut sequence: one U+FFFD per byte
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate is invalid
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},  // an overlong form is invalid
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(Lower(c.in), c.want) << c.in;
}

TEST(LowerTest, ComposesAtSeparators) {
  const std::string a = "Dir\xe4\xb8", b = "\x80NAME";
  EXPECT_EQ(Lower(a + "/" + b), Lower(a) + "/" + Lower(b));
}

}  // namespace
}  // namespace dulm::app
